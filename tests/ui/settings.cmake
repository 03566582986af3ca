# The settings dialog on the whole application object (tab, saving, camera switching, language).
if(TARGET orvel_app)
  orvel_add_test(test_settings_app SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_settings_app.cpp
                 ${CMAKE_CURRENT_SOURCE_DIR}/stage_app_fixture.h
                 LIBS orvel_app orvel_test_support Qt5::Test TIMEOUT 120)
endif()
list(APPEND ORVEL_TEST_EXCLUDE test_settings_app.cpp)
