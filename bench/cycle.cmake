# SPDX-License-Identifier: GPL-2.0-or-later
# The fault monitor's probe cycle over 1 to 1000 loopback addresses against
# the same count of bare probes; --serve is the greeting server of the shell
# monitor comparison in scripts/bench.sh.
if(TARGET tqcluster AND TARGET ovmq_probe AND TARGET tqclusterd)
  add_executable(cycle_bench ${CMAKE_CURRENT_LIST_DIR}/cycle_bench.cpp)
  target_link_libraries(cycle_bench PRIVATE tqds Threads::Threads)
  target_compile_definitions(cycle_bench PRIVATE
    OVMQ_TQCLUSTER="$<TARGET_FILE:tqcluster>"
    OVMQ_TQCLUSTERD="$<TARGET_FILE:tqclusterd>"
    OVMQ_PROBE_DAEMON="$<TARGET_FILE:ovmq_probe>"
    OVMQ_TYPE_FILE="${PROJECT_SOURCE_DIR}/cluster/types/ORVT.ovmq")
  add_dependencies(cycle_bench tqcluster tqclusterd ovmq_probe)
endif()
# Waits for greetings on many addresses: the burst benchmark's witness.
add_executable(greet_wait ${CMAKE_CURRENT_LIST_DIR}/greet_wait.cpp)
# Hangs a stand-in broker and times its recovery: the recovery benchmark's
# witness.
add_executable(recovery_watch ${CMAKE_CURRENT_LIST_DIR}/recovery_watch.cpp)
# One prepared read of every row `tqcluster status` shows: its floor.
find_package(SQLite3 REQUIRED)
add_executable(status_floor ${CMAKE_CURRENT_LIST_DIR}/status_floor.cpp)
target_link_libraries(status_floor PRIVATE SQLite::SQLite3)
