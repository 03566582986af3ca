# The picker and its download list: widgets on the whole application object.
list(APPEND ORVEL_TEST_EXCLUDE test_avatar_picker.cpp)
if(TARGET orvel_app)
  orvel_add_test(test_avatar_picker SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_avatar_picker.cpp
                 LIBS orvel_app orvel_fakes orvel_test_support Qt5::Test TIMEOUT 120)
endif()
list(APPEND ORVEL_TEST_EXCLUDE test_dev_settings.cpp)
if(TARGET orvel_app)
  orvel_add_test(test_dev_settings SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_dev_settings.cpp
                 LIBS orvel_app orvel_test_support Qt5::Test TIMEOUT 120)
endif()
