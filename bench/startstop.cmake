# SPDX-License-Identifier: GPL-2.0-or-later
# The stop of a broker that exits on SIGTERM: ovmq_svc_stop from request to
# return against the broker's own exit. The start method runs
# /usr/bin/orvbrokerd, so the bench runs inside the private mount namespace
# of the end-to-end tests (as root):
#   ninja -C build bench_startstop        (or: in_namespace.sh build/testbroker
#                                          -- build/bench/stop_bench [runs])
if(TARGET tqcluster AND TARGET orvbrokerd)
  add_executable(stop_bench ${CMAKE_CURRENT_LIST_DIR}/stop_bench.cpp)
  target_compile_definitions(stop_bench PRIVATE
    OVMQ_TQCLUSTER="$<TARGET_FILE:tqcluster>"
    OVMQ_METHODS_DIR="${PROJECT_BINARY_DIR}/methods"
    OVMQ_TYPE_FILE="${PROJECT_SOURCE_DIR}/cluster/types/ORVT.ovmq")
  set_target_properties(stop_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  add_dependencies(stop_bench tqcluster ovmq_svc_start ovmq_svc_stop orvbrokerd orvcmd)
  add_custom_target(bench_startstop
    COMMAND ${PROJECT_SOURCE_DIR}/tests/e2e/in_namespace.sh ${PROJECT_BINARY_DIR}/testbroker --
            $<TARGET_FILE:stop_bench> 30
    DEPENDS stop_bench USES_TERMINAL)
endif()
