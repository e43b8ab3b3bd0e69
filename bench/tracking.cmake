# SPDX-License-Identifier: GPL-2.0-or-later
# Process tracking by cgroup and by session at many resources.
# Run: build/bench/tracking_bench [resources]   (as root for cgroups)
add_executable(tracking_bench ${CMAKE_CURRENT_SOURCE_DIR}/tracking_bench.cpp
  ${PROJECT_SOURCE_DIR}/cluster/client/daemon_conn.cpp ${PROJECT_SOURCE_DIR}/cluster/client/deadline.cpp)
target_include_directories(tracking_bench PRIVATE
  ${PROJECT_SOURCE_DIR}/framework ${PROJECT_SOURCE_DIR}/cluster/client)
target_link_libraries(tracking_bench PRIVATE tqproto)
target_link_libraries(tracking_bench PRIVATE tqds_daemon_paths)
add_dependencies(tracking_bench tqclusterd)
set_target_properties(tracking_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
