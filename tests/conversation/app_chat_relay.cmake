# The chat relay turn on the whole application object needs the application library.
list(APPEND ORVEL_TEST_EXCLUDE test_app_chat_relay.cpp)
if(TARGET orvel_app AND TARGET orvel_fakes)
  orvel_add_test(test_app_chat_relay SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_app_chat_relay.cpp
                 LIBS orvel_app orvel_fakes orvel_test_support Qt5::Test TIMEOUT 240)
endif()
