# Classic speech input on the application object in this process (offscreen), against the stand-in
# recognition service and a test microphone.
if(TARGET orvel_app AND TARGET orvel_fakes)
  orvel_add_test(test_listening_app SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_listening_app.cpp
                 LIBS orvel_app orvel_fakes orvel_test_support Qt5::Test ENV SDL_AUDIODRIVER=dummy TIMEOUT 180)
endif()
list(APPEND ORVEL_TEST_EXCLUDE test_listening_app.cpp)
