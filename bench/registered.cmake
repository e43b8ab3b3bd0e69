# SPDX-License-Identifier: GPL-2.0-or-later
# Floors of the registered-resources benchmark (registered_bench.sh): the
# wake per report, and the daemon's resource table alone.
add_executable(wake_floor ${CMAKE_CURRENT_LIST_DIR}/wake_floor.cpp)
add_executable(table_floor ${CMAKE_CURRENT_LIST_DIR}/table_floor.cpp
  ${PROJECT_SOURCE_DIR}/cluster/daemon/resource_table.cpp)
target_include_directories(table_floor PRIVATE ${PROJECT_SOURCE_DIR}/cluster/daemon)
target_link_libraries(table_floor PRIVATE tqcore)
