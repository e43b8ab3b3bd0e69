// SPDX-License-Identifier: GPL-2.0-or-later
// Start method: validates the configuration silently, starts the broker
// under the process monitor, waits until it answers and records the outcome
// as the resource's status.
#include <syslog.h>

#include "broker_ops.h"

namespace {

// Validate, start, wait: 0 when all three succeeded, else the first
// non-zero result.
int start_broker(tqds_handle_t handle)
{
    int result = svc_validate(handle, 0);
    if (result != 0) {
        tqds_syslog(LOG_ERR, "Failed to validate configuration.");
        return result;
    }
    // A refused start has been logged by the start operation.
    result = svc_start(handle);
    if (result != 0)
        return result;
    result = svc_wait(handle);
    tqds_syslog_debug(9, "Returned from svc_wait");
    return result;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (ds_version_requested(argc, argv))
        return 0;
    tqds_handle_t handle = nullptr;
    if (tqds_initialize(&handle, argc, argv) != 0)
        return 1;

    const char *resource = tqds_get_resource_name(handle);
    const char *group = tqds_get_resource_group_name(handle);

    int result = start_broker(handle);
    if (result == 0)
        (void)tqha_resource_setstatus(
            resource, group, 0,
            "Successfully started the " OVMQ_DISPLAY_NAME ".");
    else
        (void)tqha_resource_setstatus(
            resource, group, 2, "Failed to start the " OVMQ_DISPLAY_NAME ".");

    tqds_close(&handle);
    return result;
}
