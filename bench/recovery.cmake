# SPDX-License-Identifier: GPL-2.0-or-later
# Recovery latency of the node daemon: a broker turning silent to a broker
# greeting again, against its floor (interval + probe timeout + the start's
# own time). The start method runs /usr/bin/orvbrokerd, so the bench runs
# inside the private mount namespace of the end-to-end tests (as root):
#   ninja -C build bench_recovery          (or: in_namespace.sh build/testbroker
#                                            -- build/bench/recovery_bench [runs])
if(TARGET tqcluster AND TARGET tqclusterd AND TARGET orvbrokerd)
  add_executable(recovery_bench ${CMAKE_CURRENT_LIST_DIR}/recovery_bench.cpp
    ${PROJECT_SOURCE_DIR}/cluster/client/daemon_conn.cpp
    ${PROJECT_SOURCE_DIR}/cluster/client/deadline.cpp)
  target_include_directories(recovery_bench PRIVATE
    ${PROJECT_SOURCE_DIR}/framework ${PROJECT_SOURCE_DIR}/cluster/client)
  find_package(nlohmann_json 3 REQUIRED)
  target_link_libraries(recovery_bench PRIVATE tqproto tqds_daemon_paths nlohmann_json::nlohmann_json)
  target_compile_definitions(recovery_bench PRIVATE
    OVMQ_TQCLUSTER="$<TARGET_FILE:tqcluster>"
    OVMQ_TQCLUSTERD="$<TARGET_FILE:tqclusterd>"
    OVMQ_METHODS_DIR="${PROJECT_BINARY_DIR}/methods"
    OVMQ_TYPE_FILE="${PROJECT_SOURCE_DIR}/cluster/types/ORVT.ovmq")
  set_target_properties(recovery_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  add_dependencies(recovery_bench tqcluster tqclusterd ovmq_validate ovmq_svc_start ovmq_svc_stop
                   ovmq_monitor_start ovmq_monitor_stop ovmq_probe orvbrokerd orvcmd)
  add_custom_target(bench_recovery
    COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/in_namespace.sh ${PROJECT_BINARY_DIR}/testbroker --
            $<TARGET_FILE:recovery_bench> 5
    DEPENDS recovery_bench USES_TERMINAL)
endif()
