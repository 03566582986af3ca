# Opens and closes under the process-wide sound device lock, partly on the virtual sound devices that
# scripts/test.sh starts: serial, because every test of the suite shares those devices.
orvel_add_test(test_sound_device_lock
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_sound_device_lock.cpp
  LIBS orvel_realtime orvel_test_support
  SERIAL TIMEOUT 120)
list(APPEND ORVEL_TEST_EXCLUDE test_sound_device_lock.cpp)
