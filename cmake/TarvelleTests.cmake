# tarvelle_add_test_target(<name>
#   SOURCES <file>...           the test program's sources
#   LIBRARIES <target>...       linked privately (GTest targets included)
#   [INCLUDES <dir>...]         more include directories
#   [DEFINITIONS <def>...]      compile definitions (program paths and the like)
#   [DEPENDS <target>...]       built before the tests run
#   [QT]                        AUTOMOC on; the cases run offscreen
#   [BUS]                       every case runs under dbus-run-session
#   [PLATFORM_HELPERS]          the platform helpers' paths
#   [WHOLE_RUN] [TIMEOUT <s>]   one ctest entry for the whole program, on a private
#                               bus, instead of one entry per case
#   [PROPERTIES <prop> <value>...]  more properties for every discovered case (not TIMEOUT))
# The program links tarvelle-test-support (tests/ on the include path).
find_program(DBUS_RUN_SESSION dbus-run-session REQUIRED)

# The helpers test programs and benchmarks share, header-only: tests/support,
# included as "support/<name>.h".
add_library(tarvelle-test-support INTERFACE)
target_include_directories(tarvelle-test-support INTERFACE ${PROJECT_SOURCE_DIR}/tests)
# The Qt test programs' main: one application object, private preferences.
set(TARVELLE_QT_TEST_MAIN ${PROJECT_SOURCE_DIR}/tests/support/QtTestMain.cpp)

# The installation payload and its tarball, made from the finished build once
# before the tests that install it (FIXTURES_REQUIRED real-install-payload),
# never built from inside a test.
set(TARVELLE_TEST_PACKAGE ${CMAKE_BINARY_DIR}/test-package)
add_test(NAME real-install-payload
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/package --no-build ${CMAKE_BINARY_DIR} ${TARVELLE_TEST_PACKAGE})
set_tests_properties(real-install-payload PROPERTIES FIXTURES_SETUP real-install-payload TIMEOUT 280)

function(tarvelle_add_test_target name)
  cmake_parse_arguments(PARSE_ARGV 1 T "QT;BUS;PLATFORM_HELPERS;WHOLE_RUN" "TIMEOUT"
    "SOURCES;LIBRARIES;INCLUDES;DEFINITIONS;DEPENDS;PROPERTIES")
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tarvelle_add_test_target(${name}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE tarvelle-test-support ${T_LIBRARIES})
  target_include_directories(${name} PRIVATE ${T_INCLUDES})
  target_compile_definitions(${name} PRIVATE ${T_DEFINITIONS})
  if(T_QT)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
  endif()
  if(T_PLATFORM_HELPERS)
    target_compile_definitions(${name} PRIVATE
      TARVELLE_PRIV_BIN="$<TARGET_FILE:tarvelle-priv>"
      TARVELLE_LAUNCHCTL_BIN="$<TARGET_FILE:tarvelle-launchctl>"
      TARVELLE_AUTHORIZE_BIN="$<TARGET_FILE:authorize>"
      TARVELLE_RUNFLAG_BIN="$<TARGET_FILE:runflag>"
      TARVELLE_DATA_DIR="${PROJECT_SOURCE_DIR}/platform/data")
    list(APPEND T_DEPENDS tarvelle-priv tarvelle-launchctl authorize runflag)
  endif()
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()

  if(T_WHOLE_RUN)
    add_test(NAME ${name}
      COMMAND ${DBUS_RUN_SESSION} -- ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen $<TARGET_FILE:${name}>)
    if(T_TIMEOUT)
      set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
    endif()
    return()
  endif()

  if(T_BUS)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${DBUS_RUN_SESSION};--")
  endif()
  set(properties ${T_PROPERTIES})
  if(T_QT)
    list(APPEND properties ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
  endif()
  if(T_TIMEOUT)
    list(APPEND properties TIMEOUT ${T_TIMEOUT})
  endif()
  # The cases are listed when ctest runs, not right after the link, where a
  # program just written may not be runnable yet ("Text file busy").
  if(properties)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 PROPERTIES ${properties})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30)
  endif()
endfunction()
