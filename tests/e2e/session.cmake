# The spoken conversation end to end: on the application object in this process (offscreen) and on
# the real ORVEL program, both against the fake services and on the virtual sound devices.
if(NOT WIN32 AND TARGET orvel_app AND TARGET orvel_fakes)
  orvel_add_test(test_session_app SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_session_app.cpp
                 LIBS orvel_app orvel_fakes orvel_test_support Qt5::Test SERIAL TIMEOUT 120)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/test_session_e2e.cpp)
    orvel_add_test(test_session_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_session_e2e.cpp
                   LIBS orvel_core orvel_fakes orvel_test_support SERIAL TIMEOUT 120)
    add_dependencies(test_session_e2e ORVEL)
  endif()
endif()
list(APPEND ORVEL_TEST_EXCLUDE test_session_app.cpp test_session_e2e.cpp)
