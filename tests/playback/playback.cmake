# The application object's playback needs the whole application library.
list(APPEND ORVEL_TEST_EXCLUDE test_app_playback.cpp)
if(TARGET orvel_app)
  orvel_add_test(test_app_playback SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_app_playback.cpp
                 LIBS orvel_app orvel_test_support Qt5::Test)
endif()
