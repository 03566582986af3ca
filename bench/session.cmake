# The spoken conversation on the application object: at the device (the JACK test device, tapped
# from beside it) first audio, barge-in, lips and what the device holds; steady delivery and the
# microphone path. Needs the fakes of the test tree and a sound output device.
pkg_check_modules(JACK IMPORTED_TARGET jack)
if(TARGET orvel_app AND TARGET orvel_fakes AND TARGET orvel_test_support AND JACK_FOUND)
  orvel_bench(bench_session_voice SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_session_voice.cpp
              LIBS orvel_app orvel_fakes orvel_test_support PkgConfig::JACK PkgConfig::PORTAUDIO)
endif()
