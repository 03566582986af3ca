# The browser channel's page runs in the web engine's view, which only the helper program links.
list(APPEND ORVEL_TEST_EXCLUDE test_web_speech_page.cpp)
if(TARGET orvel_web_speech_view)
  orvel_add_test(test_web_speech_page SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_web_speech_page.cpp
                 LIBS orvel_web_speech_view orvel_test_support Qt5::Test TIMEOUT 120)
endif()
