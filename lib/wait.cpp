// SPDX-License-Identifier: GPL-2.0-or-later
// Startup wait: probe the broker's first address until it answers, for as
// long as the process monitor still watches the broker.
#include <stdint.h>
#include <syslog.h>

#include <memory>

#include "broker_ops.h"
#include "ds_utils.h"

namespace {

// Holds the start back until svc_probe returns 0. After a first wait taken from the start timeout,
// it alternates between a probe, a look at the process monitor and a short pause. The loop has no
// deadline of its own: it ends on an answer, on a broker that is no longer watched, or on a failed
// status query or wait.
constexpr int pause_seconds = 2;

}  // namespace

int svc_wait(tqds_handle_t handle)
{
    tqds_netaddr_list_t *list_value = nullptr;
    int rc = tqds_get_netaddr_list(handle, &list_value);
    // The list is ours from here on, whatever the result said.
    ds_owned_netaddr_list list(list_value);
    if (rc != 0) {
        tqds_syslog(LOG_ERR,
                    "Error retrieving network address resource in resource "
                    "group.");
        return 1;
    }
    if (!list || list->count < 1 || list->netaddrs == nullptr) {
        tqds_syslog(LOG_ERR, "No network address resource in resource group.");
        return 1;
    }
    // host points into the list, so the list has to outlive the loop.
    const char *host = list->netaddrs[0].hostname;
    const int port = list->netaddrs[0].port;

    const int start_timeout = tqds_get_rs_start_timeout(handle);
    const int probe_timeout = tqds_get_ext_probe_timeout(handle);

    tqds_syslog(LOG_NOTICE, "Waiting for %s to startup", OVMQ_DISPLAY_NAME);
    // Two percent of the start timeout, rounded down: 300 gives 6, and anything from 0 to 49 gives
    // 0. The 64-bit product cannot overflow.
    const int initial_wait =
        static_cast<int>((static_cast<int64_t>(start_timeout) * 2) / 100);
    if (tqds_svc_wait(handle, initial_wait) != 0) {
        tqds_syslog(LOG_ERR, "Failed to start service.");
        return 1;
    }

    for (;;) {
        // Partial failures such as 50 count as not yet up. Probing before the status query lets an
        // answering broker succeed at once.
        if (svc_probe(handle, host, port, probe_timeout) == 0)
            return 0;

        int status = 0;
        if (tqds_pmf_get_status(handle, TQDS_PMF_SVC, 0, &status) != 0) {
            tqds_syslog(LOG_ERR,
                        "Failed to retrieve process monitor facility tag.");
            return 1;
        }
        if (status != 0) {
            tqds_syslog(LOG_ERR,
                        "Application failed to stay up. Start method Failure.");
            return 1;
        }

        tqds_syslog(LOG_NOTICE, "Waiting for %s to startup",
                    OVMQ_DISPLAY_NAME);
        if (tqds_svc_wait(handle, pause_seconds) != 0) {
            tqds_syslog(LOG_ERR, "Failed to start service.");
            return 1;
        }
    }
}
