# Stage, chat bubble and text-turn behaviour on the whole application object.
if(TARGET orvel_app)
  foreach(t test_main_layout test_chat_turns)
    orvel_add_test(${t} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${t}.cpp ${CMAKE_CURRENT_SOURCE_DIR}/stage_app_fixture.h
                   LIBS orvel_app orvel_test_support Qt5::Test TIMEOUT 120)
  endforeach()
endif()
list(APPEND ORVEL_TEST_EXCLUDE test_main_layout.cpp test_chat_turns.cpp)
