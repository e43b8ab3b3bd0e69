# Extras of the program tests of validation: each program's source is
# compiled into its test with main renamed, and the German test reads the
# catalogue compiled in po/.
set(OVMQ_METHODS_DIR ${PROJECT_SOURCE_DIR}/methods)
target_sources(validate_programs_test PRIVATE
  ${OVMQ_METHODS_DIR}/ovmq_validate.cpp ${OVMQ_METHODS_DIR}/ovmq_monitor_check.cpp)
set_source_files_properties(${OVMQ_METHODS_DIR}/ovmq_validate.cpp
  PROPERTIES COMPILE_DEFINITIONS main=ovmq_validate_main)
set_source_files_properties(${OVMQ_METHODS_DIR}/ovmq_monitor_check.cpp
  PROPERTIES COMPILE_DEFINITIONS main=ovmq_monitor_check_main)
target_compile_definitions(validate_programs_test PRIVATE
  OVMQ_TEST_LOCALE_DIR="${PROJECT_BINARY_DIR}/po/locale")
add_dependencies(validate_programs_test ovmq_mo)

# The start program's test needs the broker start and startup wait of the
# agent library.
if(EXISTS ${PROJECT_SOURCE_DIR}/lib/start.cpp AND EXISTS ${PROJECT_SOURCE_DIR}/lib/wait.cpp)
  add_executable(svc_start_program_test svc_start_program.cpp
    ${OVMQ_METHODS_DIR}/ovmq_svc_start.cpp)
  set_source_files_properties(${OVMQ_METHODS_DIR}/ovmq_svc_start.cpp
    PROPERTIES COMPILE_DEFINITIONS main=ovmq_svc_start_main)
  target_link_libraries(svc_start_program_test PRIVATE ovmq_agent tqds_fake gtest_main)
  target_include_directories(svc_start_program_test PRIVATE ${PROJECT_SOURCE_DIR})
  gtest_discover_tests(svc_start_program_test DISCOVERY_TIMEOUT 30)
endif()
