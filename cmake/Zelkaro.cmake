# Helpers shared by every module: warnings, one static library per module, one test binary per
# module registered with CTest.

set(ZELKARO_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Wunused -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)
# GCC 12 reports impossible overlaps in inlined std::string concatenation at -O2 and above
# (GCC bug 105329); the warning says nothing about this code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND ZELKARO_WARNINGS -Wno-restrict)
endif()

# zelkaro_library(<name> SOURCES ... [DEPS ...])  -> target zelkaro_<name>, alias zelkaro::<name>
function(zelkaro_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(zelkaro_${name} STATIC ${ARG_SOURCES})
  add_library(zelkaro::${name} ALIAS zelkaro_${name})
  target_include_directories(zelkaro_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src
                             ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(zelkaro_${name} PRIVATE ${ZELKARO_WARNINGS})
  target_link_libraries(zelkaro_${name} PUBLIC ${ARG_DEPS})
endfunction()

# zelkaro_test(<name> SOURCES ... [DEPS ...])  -> test binary <name>, tests discovered by CTest
function(zelkaro_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZELKARO_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}
                             ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES TIMEOUT 300)
endfunction()

# zelkaro_program(<name> SOURCES ... [DEPS ...]) -> executable <name> in the build's bin/
function(zelkaro_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${ZELKARO_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src
                             ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(WIN32)
    target_link_options(${name} PRIVATE -municode)  # wmain: the command line in UTF-16
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()

# zelkaro_use_test_child(<test>) -> the test reaches tests/child's programs as ZK_TEST_CHILD and
# ZK_TEST_SERVICE
function(zelkaro_use_test_child name)
  add_dependencies(${name} zk-test-child zk-test-service)
  target_compile_definitions(${name} PRIVATE ZK_TEST_CHILD="$<TARGET_FILE:zk-test-child>"
                                             ZK_TEST_SERVICE="$<TARGET_FILE:zk-test-service>")
endfunction()

# zelkaro_use_tzdata(<target>) -> on Windows the time-zone database (the "tzdata" directory that
# scripts/mingw-deps collects) is copied beside the target's executable, where the scheduler
# looks for it; other systems have their own database.
function(zelkaro_use_tzdata name)
  if(WIN32)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy_directory ${date_TZDATA_DIR} $<TARGET_FILE_DIR:${name}>/tzdata
      VERBATIM)
  endif()
endfunction()
