// SPDX-License-Identifier: GPL-2.0-or-later
// The fault monitor: once per probe interval, probes every network address of
// the resource and reports the cycle's summed failure amount and duration to
// the framework. Runs until the process monitor kills it; ends on its own only
// when it cannot start, with status 1.
#include <stdint.h>
#include <syslog.h>
#include <time.h>

#include "broker_ops.h"

namespace {

constexpr int64_t ns_per_ms = 1000000;

// Monotonic clock in nanoseconds.
int64_t monotonic_ns()
{
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The address list and probe timeout are read once: a change to either takes
// effect when the daemon is started again. The interval is read before every
// cycle, so a changed interval applies from the next one.
[[noreturn]] void probe_cycles(tqds_handle_t handle,
                               const tqds_netaddr_list_t *addrs, int timeout)
{
    for (;;) {
        (void)tqds_fm_sleep(handle,
                            tqds_get_rs_thorough_probe_interval(handle));
        const int64_t start = monotonic_ns();
        int sum = 0;
        for (int i = 0; i < addrs->count; i++)
            sum += svc_probe(handle, addrs->netaddrs[i].hostname,
                             addrs->netaddrs[i].port, timeout);
        const int elapsed_ms =
            static_cast<int>((monotonic_ns() - start) / ns_per_ms);
        (void)tqds_fm_action(handle, sum, elapsed_ms);
    }
}

// Returns only on a start-up failure, with 1.
int run_probe_daemon(int argc, char *argv[])
{
    tqds_handle_t handle = nullptr;
    if (tqds_initialize(&handle, argc, argv) != 0)
        return 1;

    tqds_netaddr_list_t *addrs = nullptr;
    const int rc = tqds_get_netaddr_list(handle, &addrs);
    if (rc != 0 || addrs == nullptr || addrs->count <= 0) {
        tqds_syslog(LOG_ERR, "No network address resource in resource group.");
        if (rc == 0 && addrs != nullptr)
            tqds_free_netaddr_list(addrs);
        tqds_close(&handle);
        return 1;
    }
    probe_cycles(handle, addrs, tqds_get_ext_probe_timeout(handle));
}

}  // namespace

int main(int argc, char *argv[])
{
    if (ds_version_requested(argc, argv))
        return 0;
    return run_probe_daemon(argc, argv);
}
