// SPDX-License-Identifier: GPL-2.0-or-later
// Startup wait: probe the broker's first address until it answers, for as
// long as the process monitor still watches the broker. The first probe
// goes out at once and the next ones after pauses that grow from 100 ms to
// 1 s, so that the start returns within a short pause of the broker's first
// answer rather than a fixed wait after it.
#include <stdint.h>
#include <syslog.h>
#include <time.h>

#include <memory>

#include "broker_ops.h"
#include "ds_utils.h"

namespace {

constexpr long first_pause_ms = 100;
constexpr long longest_pause_ms = 1000;

void pause_ms(long ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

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
    const char *host = list->netaddrs[0].hostname;
    const int port = list->netaddrs[0].port;

    const int probe_timeout = tqds_get_ext_probe_timeout(handle);

    tqds_syslog(LOG_NOTICE, "Waiting for %s to startup", OVMQ_DISPLAY_NAME);
    long pause = first_pause_ms;
    for (;;) {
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
        pause_ms(pause);
        pause = pause * 2 > longest_pause_ms ? longest_pause_ms : pause * 2;
        // A zero wait: the process monitor's word that the broker's tree
        // still runs, and the caller's note that the start still waits.
        if (tqds_svc_wait(handle, 0) != 0) {
            tqds_syslog(LOG_ERR, "Failed to start service.");
            return 1;
        }
    }
}
