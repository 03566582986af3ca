# The window frame members of the application object need the whole application object library.
if(TARGET orvel_app)
  orvel_add_test(test_app_window_frame SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_app_window_frame.cpp
                 LIBS orvel_app orvel_test_support Qt5::Test TIMEOUT 120)
endif()
list(APPEND ORVEL_TEST_EXCLUDE test_app_window_frame.cpp)
