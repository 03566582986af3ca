# The real ORVEL program fetching the avatar catalogue and its clips from the HTTP stand-in.
if(NOT WIN32)
  orvel_add_test(test_avatar_catalogue_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_avatar_catalogue_e2e.cpp
                 LIBS orvel_core orvel_fakes orvel_test_support ${OpenCV_LIBS} SERIAL TIMEOUT 240 ENV QT_QPA_PLATFORM=offscreen)
  add_dependencies(test_avatar_catalogue_e2e ORVEL)
endif()
list(APPEND ORVEL_TEST_EXCLUDE test_avatar_catalogue_e2e.cpp)
