# SPDX-License-Identifier: GPL-2.0-or-later
# tqclusterd against s6-supervise: crash-to-restart and stop latency.
# Run: build/bench/pmf_bench [iterations [burst]]   (as root; needs s6)
find_package(Threads REQUIRED)
add_executable(pmf_bench ${CMAKE_CURRENT_SOURCE_DIR}/pmf_bench.cpp
  ${PROJECT_SOURCE_DIR}/cluster/client/daemon_conn.cpp ${PROJECT_SOURCE_DIR}/cluster/client/deadline.cpp)
target_include_directories(pmf_bench PRIVATE
  ${PROJECT_SOURCE_DIR}/framework ${PROJECT_SOURCE_DIR}/cluster/client)
target_link_libraries(pmf_bench PRIVATE tqproto Threads::Threads)
target_link_libraries(pmf_bench PRIVATE tqds_daemon_paths)
add_dependencies(pmf_bench tqclusterd)
set_target_properties(pmf_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
