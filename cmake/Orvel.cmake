# orvel_add_test(<name> SOURCES <files...> LIBS <targets...> [ENV <VAR=value...>] [LABELS <labels...>]
#                [TIMEOUT <seconds>] [SERIAL])
# One GoogleTest executable; every TEST in it becomes its own ctest entry. Widget tests run on the
# offscreen platform unless ENV says otherwise. SERIAL keeps the tests of this executable from running
# alongside any other test (for tests that use the shared sound devices or the display).
include(GoogleTest)
find_package(GTest REQUIRED)

function(orvel_add_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/app ${CMAKE_SOURCE_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(props ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};ORVEL_BUILD_DIR=${CMAKE_BINARY_DIR};${T_ENV}"
            TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
