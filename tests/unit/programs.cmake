# Method programs under unit test: the program's source is compiled into its
# test with main renamed, so the test drives it against the fake.
if(TARGET svc_stop_program_test)
  target_sources(svc_stop_program_test PRIVATE ${PROJECT_SOURCE_DIR}/methods/ovmq_svc_stop.cpp)
  target_compile_definitions(svc_stop_program_test PRIVATE main=ovmq_svc_stop_main)
endif()
