# The consent flow on the real dialog (app/ui); the other camera tests link no widgets.
if(TARGET orvel_ui)
  orvel_add_test(test_camera_consent SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_camera_consent.cpp
                 LIBS orvel_camera orvel_ui orvel_test_support Qt5::Test)
endif()
list(APPEND ORVEL_TEST_EXCLUDE test_camera_consent.cpp)
