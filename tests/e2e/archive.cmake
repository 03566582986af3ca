# The chat archive during a spoken conversation, on the application object against the fake service.
if(NOT WIN32 AND TARGET orvel_app AND TARGET orvel_fakes)
  orvel_add_test(test_archive_session SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_archive_session.cpp
                 LIBS orvel_app orvel_fakes orvel_test_support Qt5::Test SERIAL TIMEOUT 120)
endif()
list(APPEND ORVEL_TEST_EXCLUDE test_archive_session.cpp)
if(NOT WIN32 AND TARGET orvel_app AND TARGET orvel_fakes)
  orvel_add_test(test_key_session SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_key_session.cpp
                 LIBS orvel_app orvel_fakes orvel_test_support Qt5::Test SERIAL TIMEOUT 120)
endif()
list(APPEND ORVEL_TEST_EXCLUDE test_key_session.cpp)
