# The browser transcript channel on the application object in this process, with sessions against the
# fake realtime service on the virtual sound devices.
if(NOT WIN32 AND TARGET orvel_app AND TARGET orvel_fakes)
  orvel_add_test(test_web_speech_app SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_web_speech_app.cpp
                 LIBS orvel_app orvel_fakes orvel_test_support Qt5::Test SERIAL TIMEOUT 120)
  if(TARGET orvel_webspeech)
    add_dependencies(test_web_speech_app orvel_webspeech)
  endif()
endif()
list(APPEND ORVEL_TEST_EXCLUDE test_web_speech_app.cpp)
