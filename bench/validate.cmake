# SPDX-License-Identifier: GPL-2.0-or-later
# ovmq_monitor_check against a shell resource agent's validate of the same
# files, whole processes, inside the stand-in broker's mount namespace.
# Run: ninja -C build validate_bench   (as root; hyperfine when installed)
if(TARGET tqcluster AND TARGET orvbrokerd)
  add_custom_target(validate_bench
    COMMAND sh ${PROJECT_SOURCE_DIR}/tests/e2e/in_namespace.sh
            ${PROJECT_BINARY_DIR}/testbroker --
            sh ${CMAKE_CURRENT_LIST_DIR}/validate_bench.sh
            ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}/cluster/types
    DEPENDS ovmq_monitor_check tqcluster orvbrokerd orvcmd
    USES_TERMINAL
    VERBATIM)
endif()
