# SPDX-License-Identifier: GPL-2.0-or-later
# End-to-end tests run inside a private mount namespace (in_namespace.sh) in
# which /usr/bin/orvbrokerd and /usr/bin/orvcmd are the stand-ins of
# <build>/testbroker and /opt/ORVTtqovmq/lib/locale is a catalogue directory
# of the build, so the agent's fixed paths are used as they are.
#
#   ovmq_e2e_test(<name> <source>... [LIBRARIES <lib>...]
#                 [LOCALE_DIR <dir>] [TIMEOUT <seconds>] [LABEL <label>])
#
# builds the GoogleTest program <name> (linked with gtest_main and the
# libraries) and registers each of its tests with ctest as
#   in_namespace.sh <build>/testbroker <locale dir> -- <name> --gtest_filter=<test>
# with OVMQ_BUILD_DIR=<build dir> in the environment, the label (default
# "e2e"; "soak" keeps a long run out of the end-to-end run) and the given
# timeout (default 120 s). LOCALE_DIR defaults to OVMQ_E2E_LOCALE_DIR,
# <build>/locale, created empty if missing. The tests are listed inside the
# namespace at ctest time; when the build is configured as non-root the
# program is registered as one test instead, which the harness's refusal
# (exit 2) marks as skipped.

set(OVMQ_IN_NAMESPACE ${CMAKE_CURRENT_LIST_DIR}/in_namespace.sh)
set(OVMQ_STANDIN_DIR ${PROJECT_BINARY_DIR}/testbroker)
set(OVMQ_E2E_LOCALE_DIR ${PROJECT_BINARY_DIR}/locale CACHE PATH
    "Catalogue directory mounted at /opt/ORVTtqovmq/lib/locale in end-to-end tests")
execute_process(COMMAND id -u OUTPUT_VARIABLE _ovmq_uid OUTPUT_STRIP_TRAILING_WHITESPACE)

function(ovmq_e2e_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LOCALE_DIR;TIMEOUT;LABEL" "LIBRARIES")
  if(NOT arg_LOCALE_DIR)
    set(arg_LOCALE_DIR ${OVMQ_E2E_LOCALE_DIR})
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  if(NOT arg_LABEL)
    set(arg_LABEL e2e)
  endif()
  file(MAKE_DIRECTORY ${arg_LOCALE_DIR})

  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${arg_LIBRARIES} gtest_main)
  add_dependencies(${name} orvbrokerd orvcmd)
  set(runner ${OVMQ_IN_NAMESPACE} ${OVMQ_STANDIN_DIR} ${arg_LOCALE_DIR} --)
  set(props ENVIRONMENT OVMQ_BUILD_DIR=${PROJECT_BINARY_DIR} LABELS ${arg_LABEL}
            TIMEOUT ${arg_TIMEOUT} SKIP_RETURN_CODE 2)
  if(_ovmq_uid STREQUAL "0")
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${runner}")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         TEST_PREFIX e2e. PROPERTIES ${props})
  else()
    add_test(NAME e2e.${name} COMMAND ${runner} $<TARGET_FILE:${name}>)
    set_tests_properties(e2e.${name} PROPERTIES ${props})
  endif()
endfunction()
