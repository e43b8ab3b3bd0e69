// SPDX-License-Identifier: GPL-2.0-or-later
// Monitor-check method: validates the configuration silently; the outcome
// is the exit status.
#include "broker_ops.h"

int main(int argc, char *argv[])
{
    if (ds_version_requested(argc, argv))
        return 0;
    tqds_handle_t handle = nullptr;
    if (tqds_initialize(&handle, argc, argv) != 0)
        return 1;

    int result = svc_validate(handle, 0);
    tqds_syslog_debug(9, "monitor_check method was called and returned <%d>.",
                      result);
    tqds_close(&handle);
    return result;
}
