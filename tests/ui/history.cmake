# The chat archive on the whole application object: Ctrl+Delete and the chat history dialog.
if(TARGET orvel_app)
  orvel_add_test(test_chat_history SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_chat_history.cpp
                 ${CMAKE_CURRENT_SOURCE_DIR}/stage_app_fixture.h
                 LIBS orvel_app orvel_test_support Qt5::Test TIMEOUT 120)
endif()
list(APPEND ORVEL_TEST_EXCLUDE test_chat_history.cpp)
