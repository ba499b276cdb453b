# Shared build settings for our own targets.

function(norvelka_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
  # GCC 12 at -O3 reports overlapping copies and overflows inside the standard
  # library's own std::string and std::variant code in some twenty files of
  # the program and as many tests (false alarms of that release); the checks
  # stay on in every other build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE "$<$<CONFIG:Release>:-Wno-restrict;-Wno-stringop-overflow>")
  endif()
endfunction()

# The program's own code under src/ builds without warnings: in the project's
# own builds (scripts/build.sh, CI) a new one stops the build instead of
# scrolling past. Off by default, so that a user's or packager's build with
# another compiler release is not stopped by a warning that release adds.
# Tests and tools keep plain warnings.
option(NORVELKA_WARNINGS_AS_ERRORS "Treat warnings in the program's own code as errors" OFF)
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

# Test programs link without debug information unless asked for: each would
# otherwise carry some 300 MB of it, and some forty of them fill the disk and
# slow every link. A developer who wants to step through a test switches it on.
option(NORVELKA_TEST_DEBUG_INFO "Keep debug information in the test programs" OFF)

# norvelka_test(NAME SOURCES ... DEPS ... [LABELS ...] [ENV VAR=value ...]
#               [PROPERTIES prop value ...])
# One test executable per module. CTest sees each of its test cases (listed
# from the executable just before the run), so a failure names its case and
# the cases of one slow executable spread over all cores. Every case runs
# from the test folder with the source tree, the program folder, the shop's
# time zone and ENV in its environment; PROPERTIES apply to every case.
function(norvelka_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;ENV;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  norvelka_warnings(${name})
  if(NOT NORVELKA_TEST_DEBUG_INFO)
    target_link_options(${name} PRIVATE -Wl,--strip-debug)
  endif()
  # The environment travels through env(1): a list-valued ENVIRONMENT
  # property does not survive the test discovery's property passing. No
  # test opens a file manager: folders "open" through /bin/true.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "/usr/bin/env;NORVELKA_SOURCE_DIR=${CMAKE_SOURCE_DIR};NORVELKA_PROGRAM_DIR=${NORVELKA_PROGRAM_DIR};TZ=Europe/Berlin;NORVELKA_FOLDER_OPENER=/bin/true;${ARG_ENV}")
  set(labels ${ARG_LABELS})
  if(NOT labels)
    set(labels unit)
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT 900 ${ARG_PROPERTIES})
endfunction()
