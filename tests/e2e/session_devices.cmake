# Two sessions' sound devices on the application object in this process (offscreen), on devices of
# the test's own.
if(NOT WIN32 AND TARGET orvel_app AND TARGET orvel_fakes)
  orvel_add_test(test_session_devices SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_session_devices.cpp
                 LIBS orvel_app orvel_fakes orvel_test_support SERIAL TIMEOUT 120)
endif()
list(APPEND ORVEL_TEST_EXCLUDE test_session_devices.cpp)
