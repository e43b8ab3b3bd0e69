// SPDX-License-Identifier: GPL-2.0-or-later
// Update method: restarts the probe daemon so that it reads its settings
// anew. Every update restarts it; nothing is validated here.
#include <syslog.h>

#include "broker_ops.h"

int main(int argc, char *argv[])
{
    if (ds_version_requested(argc, argv))
        return 0;
    tqds_handle_t handle = nullptr;
    if (tqds_initialize(&handle, argc, argv) != 0)
        return 1;
    int status = 0;
    if (tqds_pmf_restart_fm(handle, 0) != 0) {
        tqds_syslog(LOG_ERR, "Failed to restart fault monitor.");
        status = 1;
    } else {
        tqds_syslog(LOG_INFO, "Completed successfully.");
    }
    tqds_close(&handle);
    return status;
}
