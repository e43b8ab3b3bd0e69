// SPDX-License-Identifier: GPL-2.0-or-later
// ovmq_svc_stop: the resource's stop method. Stops the broker and records the
// outcome as the resource's status; the exit status is the stop's result.
#include "broker_ops.h"

int main(int argc, char *argv[])
{
    if (ds_version_requested(argc, argv))
        return 0;
    tqds_handle_t handle = nullptr;
    if (tqds_initialize(&handle, argc, argv) != 0)
        return 1;
    const char *resource = tqds_get_resource_name(handle);
    const char *group = tqds_get_resource_group_name(handle);

    int result = svc_stop(handle);
    if (result == 0)
        (void)tqha_resource_setstatus(resource, group, 1,
                                      "Successfully stopped the " OVMQ_DISPLAY_NAME ".");
    else
        (void)tqha_resource_setstatus(resource, group, 2,
                                      "Failed to stop the " OVMQ_DISPLAY_NAME ".");
    tqds_close(&handle);
    return result;
}
