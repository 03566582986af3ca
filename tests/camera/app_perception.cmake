# The perception members of the application object, on the whole window.
if(TARGET orvel_app)
  orvel_add_test(test_app_perception SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/test_app_perception.cpp
                 LIBS orvel_app orvel_test_support Qt5::Test TIMEOUT 120)
endif()
list(APPEND ORVEL_TEST_EXCLUDE test_app_perception.cpp)
