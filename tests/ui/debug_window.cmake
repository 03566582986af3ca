# The debug window on the whole application object.
if(TARGET orvel_app)
  orvel_add_test(test_app_debug_window SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_app_debug_window.cpp
                 LIBS orvel_app orvel_test_support Qt5::Test TIMEOUT 120)
endif()
list(APPEND ORVEL_TEST_EXCLUDE test_app_debug_window.cpp)
