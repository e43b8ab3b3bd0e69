// SPDX-License-Identifier: GPL-2.0-or-later
// Monitor-stop method: kills the probe daemon.
#include "broker_ops.h"

int main(int argc, char *argv[])
{
    if (ds_version_requested(argc, argv))
        return 0;
    tqds_handle_t handle = nullptr;
    if (tqds_initialize(&handle, argc, argv) != 0)
        return 1;
    int rc = mon_stop(handle);
    tqds_close(&handle);
    return rc;
}
