# Answer playback and the microphone on the virtual sound devices of scripts/test.sh, heard from
# beside the JACK device: serial, because every test of the suite shares those devices.
pkg_check_modules(JACK IMPORTED_TARGET jack)
if(JACK_FOUND)
  orvel_add_test(test_realtime_devices
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_realtime_devices.cpp
    LIBS orvel_realtime orvel_test_support PkgConfig::JACK
    SERIAL TIMEOUT 120)
endif()
list(APPEND ORVEL_TEST_EXCLUDE test_realtime_devices.cpp)
