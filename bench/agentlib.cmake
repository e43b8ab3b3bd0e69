# SPDX-License-Identifier: GPL-2.0-or-later
# The agent library: formatted owned strings against snprintf and strdup.
add_executable(ds_format_bench
  ${CMAKE_CURRENT_LIST_DIR}/ds_format_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bench_tqds_stub.cpp)
target_link_libraries(ds_format_bench PRIVATE ovmq_agent benchmark::benchmark)
