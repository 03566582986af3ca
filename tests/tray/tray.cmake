# Tests that need a notification area run on the X display with trayer, one at a time per display
# (resource lock orvel_tray_area); tests of the same executable that need none skip its start.
function(orvel_add_tray_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} orvel_test_support GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/app ${CMAKE_SOURCE_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=xcb;ORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};ORVEL_BUILD_DIR=${CMAKE_BINARY_DIR}"
    TIMEOUT ${T_TIMEOUT} RESOURCE_LOCK orvel_tray_area LABELS tray)
endfunction()

if(NOT WIN32 AND TARGET orvel_tray)
  orvel_add_tray_test(test_tray_manager SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tray_manager.cpp
                      LIBS orvel_tray Qt5::Test)
endif()
list(APPEND ORVEL_TEST_EXCLUDE test_tray_manager.cpp)
if(TARGET orvel_tray)
  orvel_add_test(test_tray_popup SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tray_popup.cpp
                 LIBS orvel_tray orvel_test_support Qt5::Test)
endif()
list(APPEND ORVEL_TEST_EXCLUDE test_tray_popup.cpp)
