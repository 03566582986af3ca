# The OpenAI realtime mode on the application object in this process (offscreen), against the OpenAI
# flavour of the fake realtime service and on the virtual sound devices.
if(NOT WIN32 AND TARGET orvel_app AND TARGET orvel_fakes)
  orvel_add_test(test_openai_session_app SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_openai_session_app.cpp
                 LIBS orvel_app orvel_fakes orvel_test_support Qt5::Test SERIAL TIMEOUT 120)
endif()
list(APPEND ORVEL_TEST_EXCLUDE test_openai_session_app.cpp)
