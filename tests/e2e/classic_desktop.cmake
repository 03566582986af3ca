# The real ORVEL program in a classic mode on the test display and a loopback sound device (a private
# PulseAudio daemon the test starts), against the HTTP stand-in as recognition service, relay and memory.
if(NOT WIN32 AND TARGET orvel_fakes)
  orvel_add_test(test_classic_desktop_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_classic_desktop_e2e.cpp
                 LIBS orvel_core orvel_fakes orvel_test_support FLAC SERIAL TIMEOUT 180)
  add_dependencies(test_classic_desktop_e2e ORVEL)
endif()
list(APPEND ORVEL_TEST_EXCLUDE test_classic_desktop_e2e.cpp)
