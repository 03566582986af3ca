# The picker window is a widget of the GUI library; the application-level cases need the whole app.
list(APPEND ORVEL_TEST_EXCLUDE test_voice_picker.cpp test_app_voices.cpp)
if(TARGET orvel_ui AND TARGET orvel_fakes)
  orvel_add_test(test_voice_picker SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_voice_picker.cpp
                 LIBS orvel_ui orvel_speech orvel_fakes orvel_test_support Qt5::Test TIMEOUT 120)
endif()
if(TARGET orvel_app AND TARGET orvel_fakes AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/test_app_voices.cpp)
  orvel_add_test(test_app_voices SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_app_voices.cpp
                 LIBS orvel_app orvel_fakes orvel_test_support Qt5::Test TIMEOUT 120)
endif()
