# The real ORVEL program on a loopback sound device (a private PulseAudio daemon the test starts):
# what it plays comes back into its microphone, with and without echo cancellation.
if(NOT WIN32 AND TARGET orvel_fakes)
  orvel_add_test(test_echo_loopback_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_echo_loopback_e2e.cpp
                 LIBS orvel_core orvel_fakes orvel_test_support SERIAL TIMEOUT 180)
  add_dependencies(test_echo_loopback_e2e ORVEL)
endif()
list(APPEND ORVEL_TEST_EXCLUDE test_echo_loopback_e2e.cpp)
