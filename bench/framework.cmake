# SPDX-License-Identifier: GPL-2.0-or-later
# libtqds: start-up of a method program and the idle size of a client.
add_executable(tqds_idle ${CMAKE_CURRENT_LIST_DIR}/tqds_idle.cpp)
target_link_libraries(tqds_idle PRIVATE tqds)
add_executable(bench_tqds ${CMAKE_CURRENT_LIST_DIR}/bench_tqds.cpp)
target_link_libraries(bench_tqds PRIVATE tqds benchmark::benchmark)
target_compile_definitions(bench_tqds PRIVATE
  TQDS_IDLE_BIN="$<TARGET_FILE:tqds_idle>"
  TQ_TYPES_DIR="${PROJECT_SOURCE_DIR}/cluster/types")
add_dependencies(bench_tqds tqds_idle)
