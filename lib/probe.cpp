// SPDX-License-Identifier: GPL-2.0-or-later
// Broker probe: connect, wait for the broker's first bytes, disconnect,
// all within a budget of whole seconds.
#include <stdint.h>
#include <syslog.h>
#include <time.h>

#include "broker_ops.h"
#include "ds_utils.h"

namespace {

// Scores one connection attempt: 0 means the broker sent data and the connection closed in time,
// and trouble adds up in steps of 50. svc_probe takes one start timestamp and measures what is
// left of the budget against it before each read and again at the end. Once the budget is gone the
// disconnect still gets two seconds, so a call can run past its timeout. svc_wait accepts only 0
// as an answer.
constexpr int failure_step = 50;
constexpr int late_disconnect_timeout = 2;

// Whole seconds of the monotonic clock, truncated from nanoseconds.
uint32_t whole_seconds()
{
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ns = static_cast<uint64_t>(now.tv_sec) * 1000000000u +
                  static_cast<uint64_t>(now.tv_nsec);
    return static_cast<uint32_t>(ns / 1000000000u);
}

// Budget less the difference of the two truncated timestamps.
int remaining_seconds(int budget, uint32_t start)
{
    // The unsigned subtraction stays right if the 32-bit seconds wrap. Truncation can charge a
    // second early: a start at 10.9 s and a check at 11.0 s leave 29 of a budget of 30.
    return budget - static_cast<int>(whole_seconds() - start);
}

}  // namespace

int svc_probe(tqds_handle_t handle, const char *host, int port, int timeout)
{
    // Never 0: a zero-length connect succeeds only where the handshake is
    // already complete (loopback).
    const int connect_timeout = ds_budget_share(timeout, 95);
    const uint32_t start = whole_seconds();

    int sock = -1;
    if (tqds_fm_tcp_connect(handle, &sock, host, port, connect_timeout) != 0) {
        tqds_syslog(LOG_ERR,
                    "Failed to connect to the host <%s> and port <%d>.", host,
                    port);
        return 100;
    }

    int amount = 0;
    // Left unset here: each way to the disconnect below assigns it first, and a new break must do
    // the same.
    int disconnect_timeout;
    int left = remaining_seconds(timeout, start);
    // amount stays 0 for a late connect; the failed disconnect or the final budget check adds the
    // 50.
    if (left <= 0) {
        tqds_syslog(LOG_ERR,
                    "svc_probe used entire timeout of %d seconds during "
                    "connect operation and exceeded the timeout by %d "
                    "seconds. Attempting disconnect with timeout %d ",
                    connect_timeout, -left, late_disconnect_timeout);
        disconnect_timeout = late_disconnect_timeout;
    } else {
        char buffer[1024];
        for (;;) {
            left = remaining_seconds(timeout, start);
            if (left <= 0) {
                // Assigned, not added, so an earlier failed read is not counted as well. The spent
                // budget costs another 50 further down, so this path returns 100.
                amount = failure_step;
                tqds_syslog(LOG_ERR,
                            "svc_probe used entire timeout of %d seconds "
                            "during read operation and exceeded the timeout "
                            "by %d seconds. Attempting disconnect with "
                            "timeout %d ",
                            connect_timeout, -left, late_disconnect_timeout);
                disconnect_timeout = late_disconnect_timeout;
                break;
            }
            // Set again on each pass, because the read replaces the capacity with the number of
            // bytes received.
            size_t size = sizeof buffer;
            int rc = tqds_fm_tcp_read(handle, sock, buffer, &size, left);
            tqds_syslog_debug(9, "Received %d bytes from the server at %s:%d",
                              static_cast<int>(size), host, port);
            if (rc != 0) {
                amount += failure_step;
                tqds_syslog(LOG_ERR,
                            "Failed to communicate with server %s port %d: "
                            "%s.",
                            host, port, tqds_error_string(rc));
                // A first failed read that brought no data is retried; a second takes amount from
                // 50 to 100 and ends the loop.
                if (amount >= 2 * failure_step) {
                    int now_left = remaining_seconds(timeout, start);
                    disconnect_timeout =
                        now_left > 0 ? now_left : late_disconnect_timeout;
                    break;
                }
            }
            // One byte is enough and its content is not looked at. An empty read without an error
            // costs nothing and loops until the budget runs out.
            if (size != 0) {
                disconnect_timeout = left;
                break;
            }
        }
    }

    if (tqds_fm_tcp_disconnect(handle, sock, disconnect_timeout) != 0) {
        tqds_syslog(LOG_ERR, "Failed to disconnect from port %d of resource %s.",
                    port, tqds_get_resource_name(handle));
        // The sum can pass 100: two failed reads and a failed disconnect give 150.
        return amount + failure_step;
    }
    if (remaining_seconds(timeout, start) <= 0) {
        tqds_syslog(LOG_ERR, "Probe timed out.");
        return amount + failure_step;
    }
    return amount;
}
