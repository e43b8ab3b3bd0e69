# SPDX-License-Identifier: GPL-2.0-or-later
# `tqcluster history` of 1000 events at 100 resources against `cat` of the
# same file. Run: build/bench/history_bench [runs]
if(TARGET tqcluster AND TARGET tqstory)
  add_executable(history_bench ${CMAKE_CURRENT_LIST_DIR}/history_bench.cpp
    ${PROJECT_SOURCE_DIR}/cluster/daemon/history.cpp ${PROJECT_SOURCE_DIR}/cluster/daemon/util.cpp)
  target_include_directories(history_bench PRIVATE
    ${PROJECT_SOURCE_DIR}/cluster/daemon ${PROJECT_SOURCE_DIR}/framework)
  target_link_libraries(history_bench PRIVATE tqstory tqproto)
  target_compile_definitions(history_bench PRIVATE
    OVMQ_TQCLUSTER="$<TARGET_FILE:tqcluster>"
    OVMQ_TYPE_FILE="${PROJECT_SOURCE_DIR}/cluster/types/ORVT.ovmq")
  set_target_properties(history_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  add_dependencies(history_bench tqcluster)
endif()
