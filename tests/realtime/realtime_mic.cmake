# Sessions on the real default input device (the virtual sound devices that scripts/test.sh starts):
# serial, because every test of the suite shares those devices.
orvel_add_test(test_realtime_mic
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_realtime_mic.cpp
  LIBS orvel_realtime orvel_fakes orvel_test_support
  SERIAL TIMEOUT 120)
list(APPEND ORVEL_TEST_EXCLUDE test_realtime_mic.cpp)
