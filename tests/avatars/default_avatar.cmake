# The shipped avatar on the real stage needs the whole application library.
list(APPEND ORVEL_TEST_EXCLUDE test_default_avatar_stage.cpp)
if(TARGET orvel_app)
  orvel_add_test(test_default_avatar_stage SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_default_avatar_stage.cpp
                 ${CMAKE_CURRENT_LIST_DIR}/default_avatar_util.h LIBS orvel_app orvel_test_support Qt5::Test)
endif()
