// SPDX-License-Identifier: GPL-2.0-or-later
// Configuration validation: storage, broker programs, properties, the
// broker's configuration files and, with smooth shutdown, the password.
#include <libintl.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include "broker_ops.h"
#include "ds_utils.h"

namespace {

// Checks a configuration from the outside in, so that later steps can build on earlier ones:
// storage first, then programs, properties, network resources and files, and last the password.
// svc_validate stops at the first failure and returns 1 or the framework's own code, so callers
// should test for nonzero rather than for 1. The print flag adds a standard-error copy of many
// messages for the administrator. Smooth_shutdown decides whether the user and password are needed
// at all, since only the administration command uses them.
constexpr int program_mode = 0500;    // owner read and execute
constexpr int config_mode = 0400;     // owner read
constexpr int exists_mode = 0;        // reachable only

// 0 when both broker programs pass their file check, else 1.
int check_broker_programs(int print)
{
    // The first failure ends the check, so a bad orvbrokerd hides a bad orvcmd until it is put
    // right.
    if (ds_validate_file(print, program_mode, "/usr/bin/orvbrokerd") != 0)
        return 1;
    if (ds_validate_file(print, program_mode, "/usr/bin/orvcmd") != 0)
        return 1;
    return 0;
}

// The getter has logged a failed read; this adds only the standard-error
// copy. The framework's text is printed untranslated.
void print_getter_failure(int print, const char *property, int status)
{
    if (print)
        fprintf(stderr,
                gettext("Failed to retrieve the extension property %s: %s."),
                property, tqds_error_string(status));
}

// For a read that succeeded but gave a null pointer. The getter logs that only as information, so
// the error entry is made here.
void report_null_value(int print, const char *property)
{
    tqds_syslog(LOG_ERR, "NULL value returned for the extension property %s.",
                property);
    if (print)
        fprintf(stderr,
                gettext("NULL value returned for the extension property %s."),
                property);
}

// The single Confdir_list value, or null after reporting why there is none.
const char *read_confdir(tqds_handle_t handle, int print)
{
    const tqds_strarr_t *list = tqds_get_ext_confdir_list(handle);
    // The returned string belongs to the framework's list and is not copied, so callers must not
    // free it.
    if (list == nullptr || list->count < 1) {
        tqds_syslog(LOG_ERR, "Property %s is not set.", "Confdir_list");
        if (print)
            fprintf(stderr, gettext("Property %s is not set.\n"),
                    "Confdir_list");
        return nullptr;
    }
    // Start and stop use only values[0], so further entries would be silently ignored if they were
    // let through here.
    if (list->count > 1) {
        tqds_syslog(LOG_ERR,
                    "Failover %s data services must have exactly one value "
                    "for extension property %s.",
                    OVMQ_DISPLAY_NAME, "Confdir_list");
        if (print)
            fprintf(stderr,
                    gettext("Failover %s data services must have exactly one "
                            "value for extension property %s.\n"),
                    OVMQ_DISPLAY_NAME, "Confdir_list");
        return nullptr;
    }
    const char *confdir = list->values[0];
    // The test on the first character also refuses an empty value. "/global/mq" passes;
    // "global/mq" does not.
    if (confdir == nullptr || confdir[0] != '/') {
        tqds_syslog(LOG_ERR, "Confdir_list must be an absolute path.");
        if (print)
            fputs(gettext("Confdir_list must be an absolute path."), stderr);
        return nullptr;
    }
    return confdir;
}

// Ports and network resources: 0, 1 for an empty list, or the framework's
// code of a failed read.
int check_network(tqds_handle_t handle, int print)
{
    tqds_port_list_t *ports = nullptr;
    // A failed read and an empty list are kept apart: the first returns the framework's code and
    // its text, the second returns 1.
    int status = tqds_get_port_list(handle, &ports);
    if (status != 0) {
        const char *reason = tqds_error_string(status);
        tqds_syslog(LOG_ERR, "Failed to retrieve the resource property %s: %s.",
                    "Port_list", reason);
        if (print)
            fprintf(stderr,
                    gettext("Failed to retrieve the resource property %s: %s."),
                    "Port_list", reason);
        return status;
    }
    // Only the presence of an entry is checked; the port numbers themselves are not looked at.
    if (ports == nullptr || ports->count < 1) {
        tqds_syslog(LOG_ERR, "Property %s is not set.", "Port_list");
        if (print)
            fprintf(stderr, gettext("Property %s is not set."), "Port_list");
        return 1;
    }

    tqds_strarr_t *hosts = nullptr;
    status = tqds_get_rs_hostnames(handle, &hosts);
    if (status != 0) {
        const char *reason = tqds_error_string(status);
        tqds_syslog(LOG_ERR,
                    "Error in trying to access the configured network "
                    "resources : %s.",
                    reason);
        if (print)
            fprintf(stderr,
                    gettext("Error in trying to access the configured network "
                            "resources : %s."),
                    reason);
        return status;
    }
    // Start-up and smooth shutdown both take the first network address of the group, so a group
    // without one is refused here.
    if (hosts == nullptr || hosts->count < 1) {
        tqds_syslog(LOG_ERR, "No network address resource in resource group.");
        if (print)
            fputs(gettext("No network address resource in resource group."),
                  stderr);
        return 1;
    }
    return 0;
}

}  // namespace

int svc_validate(tqds_handle_t handle, int print)
{
    // The verdict is -1 to fail, 0 for the program checks alone and 1 for the full set.
    int verdict = validate_volw(print, handle);
    switch (verdict) {
    case -1:
        return 1;
    case 0:
        // The storage is elsewhere: only what does not lie on it is checked.
        return check_broker_programs(print);
    case 1:
        break;
    default:
        ds_internal_error("unexpected return (%d) from validate_volw", verdict);
        return 1;
    }

    if (check_broker_programs(print) != 0)
        return 1;

    const char *confdir = read_confdir(handle, print);
    if (confdir == nullptr)
        return 1;

    // Read before the other properties because it decides which of them are required.
    int smooth = 0;
    int status = get_boolean_ext_property(handle, "Smooth_shutdown", &smooth);
    if (status != 0) {
        print_getter_failure(print, "Smooth_shutdown", status);
        return status;
    }

    char *text = nullptr;
    status = get_string_ext_property(handle, "Broker_Name", &text);
    // Takes ownership before the status is tested, so the copy is freed on each return below; null
    // is harmless.
    ds_owned_str broker(text);
    if (status != 0) {
        print_getter_failure(print, "Broker_Name", status);
        return status;
    }
    if (!broker) {
        report_null_value(print, "Broker_Name");
        return 1;
    }

    if (smooth) {
        // text still points to the string that broker owns. The getter sets it to null before
        // anything can fail, so user never takes over that same pointer and frees it twice.
        status = get_string_ext_property(handle, "Broker_User", &text);
        ds_owned_str user(text);
        if (status != 0) {
            print_getter_failure(print, "Broker_User", status);
            return status;
        }
        if (!user) {
            report_null_value(print, "Broker_User");
            return 1;
        }
        // An empty property is a valid, non-null copy, so the null test above does not catch it.
        if (user.get()[0] == '\0') {
            tqds_syslog(LOG_ERR, "Broker_user extension property must be set");
            if (print)
                fputs(gettext("Broker_user extension property must be set"),
                      stderr);
            return 1;
        }
    }

    status = check_network(handle, print);
    if (status != 0)
        return status;

    // Shows that the Confdir_list directory holds a configuration; whether Broker_Name fits is a
    // separate check below.
    if (ds_validate_file(print, config_mode, "%s/props/config.properties",
                         confdir) != 0)
        return 1;

    // The same derivation as in svc_start, which passes the result to the broker as ORV_VARHOME.
    // With a result of /v and a broker named b1, the next check looks for
    // /v/instances/b1/props/config.properties.
    ds_owned_str varhome(strip_path_elements(confdir, 2));
    if (!varhome) {
        ds_internal_error("Unable to construct ORV_VARHOME.");
        if (print)
            fputs(gettext("INTERNAL ERROR: Unable to construct ORV_VARHOME."),
                  stderr);
        return 1;
    }

    // The file check runs silent: the broker name is the administrator's
    // mistake here, not the path.
    if (ds_validate_file(0, config_mode,
                         "%s/instances/%s/props/config.properties",
                         varhome.get(), broker.get()) != 0) {
        tqds_syslog(LOG_ERR, "Nonexistent Broker_name (%s).", broker.get());
        if (print)
            fprintf(stderr, gettext("Nonexistent Broker_name (%s)."),
                    broker.get());
        return 1;
    }

    // Without smooth shutdown the broker is stopped by signals, which need no password.
    if (!smooth)
        return 0;

    // Comes before the password lookup so that an unreachable file is reported as such, not just
    // as a password that could not be determined.
    if (ds_validate_file(print, exists_mode, "%s/tqovmqconfig", confdir) != 0)
        return 1;

    // The password only has to be obtainable; it is dropped unused.
    ds_secret_str password(get_mq_password(confdir));
    // get_mq_password returns null for several causes, so the message can name only the broker,
    // not the reason.
    if (!password) {
        tqds_syslog(LOG_ERR, "Unable to determine password for broker %s.",
                    broker.get());
        return 1;
    }
    return 0;
}
