# Tests that need a notification area run on the X display with trayer, one at a time per display
# (resource lock orvel_tray_area); tests of the same executable that need none skip its start.
function(orvel_add_tray_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} orvel_test_support GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/app ${CMAKE_SOURCE_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(serial "")
  if(T_SERIAL)
    set(serial RUN_SERIAL TRUE)  # the shared sound devices
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=xcb;ORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};ORVEL_BUILD_DIR=${CMAKE_BINARY_DIR}"
    TIMEOUT ${T_TIMEOUT} RESOURCE_LOCK orvel_tray_area LABELS tray ${serial})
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

# The tray on the whole application object (sound devices too, so one at a time).
if(NOT WIN32 AND TARGET orvel_app AND TARGET orvel_fakes)
  orvel_add_tray_test(test_app_tray SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_app_tray.cpp
                      LIBS orvel_app orvel_fakes Qt5::Test SERIAL TIMEOUT 120)
endif()
list(APPEND ORVEL_TEST_EXCLUDE test_app_tray.cpp)
if(TARGET orvel_tray)
  orvel_add_test(test_first_start SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_first_start.cpp
                 LIBS orvel_tray orvel_test_support Qt5::Test)
endif()
list(APPEND ORVEL_TEST_EXCLUDE test_first_start.cpp)
# The wake-word helper as a process (its microphone case uses the shared sound devices).
if(NOT WIN32 AND TARGET orvel_wakeword)
  orvel_add_test(test_wake_helper SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_wake_helper.cpp
                 LIBS orvel_tray_logic orvel_test_support Qt5::Test SERIAL TIMEOUT 120)
  add_dependencies(test_wake_helper orvel_wakeword)
endif()
list(APPEND ORVEL_TEST_EXCLUDE test_wake_helper.cpp)
# The real program on the display with trayer, driven with xdotool.
if(NOT WIN32 AND TARGET orvel_fakes)
  orvel_add_tray_test(test_tray_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_tray_e2e.cpp
                      LIBS orvel_core orvel_fakes Qt5::Widgets Qt5::Test SERIAL TIMEOUT 180)
  add_dependencies(test_tray_e2e ORVEL)
endif()
list(APPEND ORVEL_TEST_EXCLUDE test_tray_e2e.cpp)
