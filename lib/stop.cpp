// SPDX-License-Identifier: GPL-2.0-or-later
// Broker stop: out of process-monitor control, one graceful step (the
// administration command or SIGTERM), then always SIGKILL.
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <syslog.h>

#include <memory>

#include "broker_ops.h"
#include "ds_utils.h"

namespace {

// Run by tqds_timerun as "/bin/sh -c <line>": one shell parse.
constexpr const char *shutdown_format =
    "/usr/bin/orvcmd shutdown bkr -s -b %s:%d -u %s -p %s -f";
// Shown in the password's place; the masked line is never run.
constexpr const char *password_mask = "[pass]";
// Shown in the failure message when even the masked line could not be built.
constexpr const char *command_placeholder = "/usr/bin/orvcmd shutdown bkr ...";

// What the smooth path gathers; everything is released when it goes.
struct smooth_inputs {
    ds_owned_str name;
    ds_owned_str user;
    ds_owned_netaddr_list addrs;
    ds_secret_str password;
    ds_owned_str host_word; // host and user as shell words
    ds_owned_str user_word;
    int port = 0;
    ds_secret_str command;
};

// Gather the inputs of the administration command in order and build it.
// false once one is missing, after logging why (or after the property reader
// has).
bool gather(tqds_handle_t handle, smooth_inputs &in)
{
    const tqds_strarr_t *confdirs = tqds_get_ext_confdir_list(handle);
    if (confdirs == nullptr || confdirs->count < 1 ||
        confdirs->values == nullptr || confdirs->values[0] == nullptr) {
        tqds_syslog(LOG_ERR, "Property %s is not set.", "Confdir_list");
        return false;
    }

    char *value = nullptr;
    (void)get_string_ext_property(handle, "Broker_Name", &value);
    in.name.reset(value);
    if (!in.name)
        return false;
    value = nullptr;
    (void)get_string_ext_property(handle, "Broker_User", &value);
    in.user.reset(value);
    if (!in.user)
        return false;

    tqds_netaddr_list_t *list = nullptr;
    int rc = tqds_get_netaddr_list(handle, &list);
    in.addrs.reset(list);
    if (rc != 0 || !in.addrs || in.addrs->count < 1 ||
        in.addrs->netaddrs == nullptr) {
        tqds_syslog(LOG_ERR, "No network address resource in resource group.");
        return false;
    }
    const char *host = in.addrs->netaddrs[0].hostname;
    in.port = in.addrs->netaddrs[0].port;

    in.password.reset(get_mq_password(confdirs->values[0]));
    if (!in.password) {
        tqds_syslog(LOG_ERR,
                    "Unable to determine password for broker %s. Sending "
                    "SIGKILL now.",
                    in.name.get());
        return false;
    }

    in.host_word.reset(ds_shell_quote(host));
    in.user_word.reset(ds_shell_quote(in.user.get()));
    ds_secret_str password_word(in.host_word && in.user_word
                                 ? ds_shell_quote(in.password.get())
                                 : nullptr);
    if (password_word)
        in.command.reset(ds_string_format(shutdown_format, in.host_word.get(),
                                          in.port, in.user_word.get(),
                                          password_word.get()));
    if (!in.command) {
        tqds_syslog(LOG_ERR, "Unable to compose %s path. Sending SIGKILL now.",
                    "orvcmd");
        return false;
    }
    return true;
}

// The administration command within the graceful-step limit; a failure is
// logged with the masked command only.
void run_shutdown_command(tqds_handle_t handle, const smooth_inputs &in,
                          int limit)
{
    ds_owned_str masked(ds_string_format(shutdown_format, in.host_word.get(),
                                         in.port, in.user_word.get(),
                                         password_mask));
    if (masked)
        tqds_syslog_debug(9, "Shutting down OVMQ with the command: %s",
                          masked.get());
    int exit_code = 0;
    int rc = tqds_timerun(handle, in.command.get(), limit, SIGKILL, &exit_code);
    if (rc != 0 || exit_code != 0)
        tqds_syslog(LOG_ERR,
                    "The stop command <%s> failed to stop the application. "
                    "Will now use SIGKILL to stop the application.",
                    masked ? masked.get() : command_placeholder);
}

}  // namespace

int svc_stop(tqds_handle_t handle)
{
    const int stop_timeout = tqds_get_rs_stop_timeout(handle);
    const int graceful_limit = ds_budget_share(stop_timeout, 80);

    tqds_syslog(LOG_NOTICE, "Stopping %s.", OVMQ_DISPLAY_NAME);

    smooth_inputs in;
    if (tqds_pmf_stop_monitoring(handle, TQDS_PMF_SVC, 0) != 0) {
        tqds_syslog(LOG_ERR,
                    "Failed to take the resource out of PMF control. Sending "
                    "SIGKILL now.");
    } else {
        int smooth = 0;
        (void)get_boolean_ext_property(handle, "Smooth_shutdown", &smooth);
        if (smooth == 0) {
            if (tqds_pmf_stop(handle, TQDS_PMF_SVC, 0, SIGTERM,
                              graceful_limit) != 0)
                tqds_syslog(LOG_ERR, "Failed to stop %s.", OVMQ_DISPLAY_NAME);
        } else if (gather(handle, in)) {
            run_shutdown_command(handle, in, graceful_limit);
        }
    }

    int status = tqds_pmf_stop(handle, TQDS_PMF_SVC, 0, SIGKILL, OVMQ_NO_TIMEOUT);
    if (status != 0) {
        tqds_syslog(LOG_ERR,
                    "Failed to stop the application with SIGKILL. Returning "
                    "with failure from stop method.");
        return status;
    }
    in = smooth_inputs{}; // everything is released before the closing notice
    tqds_syslog(LOG_NOTICE, "Successfully stopped the application");
    return 0;
}
