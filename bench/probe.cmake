# SPDX-License-Identifier: GPL-2.0-or-later
# The broker probe through libtqds against the floor of a bare non-blocking
# connect, poll, read and close of the same greeting server; and the idle
# probe daemon's resident and proportional memory. Needs the framework's
# client library and command, which register the bench's resource.
if(TARGET tqds AND TARGET tqcluster AND TARGET tqclusterd)
  add_executable(probe_bench ${CMAKE_CURRENT_LIST_DIR}/probe_bench.cpp)
  target_link_libraries(probe_bench PRIVATE ovmq_agent tqds benchmark::benchmark)
  target_compile_definitions(probe_bench PRIVATE
    OVMQ_TQCLUSTER="$<TARGET_FILE:tqcluster>"
    OVMQ_PROBE_DAEMON="$<TARGET_FILE:ovmq_probe>"
    OVMQ_TQCLUSTERD="$<TARGET_FILE:tqclusterd>"
    OVMQ_TYPE_FILE="${PROJECT_SOURCE_DIR}/cluster/types/ORVT.ovmq")
  add_dependencies(probe_bench tqcluster tqclusterd ovmq_probe)
endif()
