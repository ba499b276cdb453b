# Shared build settings for our own targets.

function(norvelka_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
endfunction()

# The program's own code under src/ builds without warnings: a new one stops
# the build instead of scrolling past. Tests and tools keep plain warnings.
option(NORVELKA_WARNINGS_AS_ERRORS "Treat warnings in the program's own code as errors" ON)
function(norvelka_strict_warnings target)
  norvelka_warnings(${target})
  if(NORVELKA_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# norvelka_library(NAME SOURCES ... DEPS ...)
function(norvelka_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  norvelka_strict_warnings(${name})
endfunction()

# norvelka_test(NAME SOURCES ... DEPS ... [LABELS ...])
# One test executable per module; it runs as one CTest test from the
# test folder with the source tree and program folder in the environment.
function(norvelka_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  norvelka_warnings(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "NORVELKA_SOURCE_DIR=${CMAKE_SOURCE_DIR};NORVELKA_PROGRAM_DIR=${NORVELKA_PROGRAM_DIR};TZ=Europe/Berlin"
    LABELS "${ARG_LABELS}")
endfunction()
