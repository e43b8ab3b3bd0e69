// SPDX-License-Identifier: GPL-2.0-or-later
// Fault-monitor control: put the probe daemon under the process monitor and
// take it away again.
#include <syslog.h>

#include "broker_ops.h"

namespace {

// The probe daemon's bare program name; the process monitor finds it in the
// type's method directory and appends the standard method arguments.
constexpr const char *probe_program = "ovmq_probe";
constexpr int fm_instance = 0;
constexpr int kill_signal = 9;

}  // namespace

int mon_start(tqds_handle_t handle)
{
    tqds_syslog_debug(9, "Calling MONITOR_START method for resource <%s>.",
                      tqds_get_resource_name(handle));
    int rc = tqds_pmf_start(handle, TQDS_PMF_FM, fm_instance, probe_program, 0);
    if (rc != 0) {
        tqds_syslog(LOG_ERR, "Failed to start fault monitor.");
        return rc;
    }
    tqds_syslog(LOG_INFO, "Started the fault monitor.");
    return 0;
}

int mon_stop(tqds_handle_t handle)
{
    tqds_syslog_debug(9, "Calling tqds_pmf_stop method");
    // Killed at once: the daemon holds nothing that a gentler signal would
    // let it save.
    int rc = tqds_pmf_stop(handle, TQDS_PMF_FM, fm_instance, kill_signal,
                           OVMQ_NO_TIMEOUT);
    if (rc != 0) {
        tqds_syslog(LOG_ERR, "Failed to stop fault monitor.");
        return rc;
    }
    tqds_syslog(LOG_INFO, "Stopped the fault monitor.");
    return 0;
}
