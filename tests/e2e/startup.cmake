# The real ORVEL program started as a process: single instance, fault log, start-up resets.
if(NOT WIN32)
  orvel_add_test(test_startup_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_startup_e2e.cpp
                 LIBS orvel_core orvel_test_support SERIAL TIMEOUT 120 ENV QT_QPA_PLATFORM=offscreen)
  add_dependencies(test_startup_e2e ORVEL)
endif()
list(APPEND ORVEL_TEST_EXCLUDE test_startup_e2e.cpp)
