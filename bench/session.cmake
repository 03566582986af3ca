# The spoken conversation on the application object: lip frames, first audio, barge-in, steady
# delivery and the microphone path. Needs the fakes of the test tree and a sound output device.
if(TARGET orvel_app AND TARGET orvel_fakes AND TARGET orvel_test_support)
  orvel_bench(bench_session_voice SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_session_voice.cpp
              LIBS orvel_app orvel_fakes orvel_test_support)
endif()
