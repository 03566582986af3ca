# The speech output on the whole application object needs the application library.
list(APPEND ORVEL_TEST_EXCLUDE test_app_speech.cpp)
if(TARGET orvel_app AND TARGET orvel_fakes)
  orvel_add_test(test_app_speech SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_app_speech.cpp
                 LIBS orvel_app orvel_fakes orvel_test_support Qt5::Test TIMEOUT 120)
endif()
