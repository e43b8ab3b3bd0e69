// SPDX-License-Identifier: GPL-2.0-or-later
// Broker start: hand the broker's command line to the process monitor.
#include <syslog.h>

#include "broker_ops.h"
#include "ds_utils.h"

namespace {

// The broker's line. The process monitor runs it as "/bin/sh -c <line>", and
// the single-quoted argument is parsed again by the inner shell, so each value
// is quoted for the inner shell and escaped for the outer quotes.
constexpr const char *start_format =
    "/bin/sh -c 'ORV_VARHOME=%s; export ORV_VARHOME; "
    "/usr/bin/orvbrokerd -silent -name %s'";

// The start line for the variable-data home and the broker name, or null.
char *start_command(const char *varhome, const char *name)
{
    ds_owned_str home_word(ds_shell_quote_nested(varhome));
    if (!home_word)
        return nullptr;
    ds_owned_str name_word(ds_shell_quote_nested(name));
    if (!name_word)
        return nullptr;
    return ds_string_format(start_format, home_word.get(), name_word.get());
}

}  // namespace

int svc_start(tqds_handle_t handle)
{
    tqds_syslog(LOG_NOTICE, "Starting %s.", OVMQ_DISPLAY_NAME);

    char *name_value = nullptr;
    (void)get_string_ext_property(handle, "Broker_Name", &name_value);
    ds_owned_str name(name_value);
    if (!name) {
        tqds_syslog(LOG_ERR, "Extension property %s must be set.",
                    "Broker_Name");
        return 1;
    }

    // Validation runs first and requires exactly one absolute path; a missing
    // list is still refused here rather than dereferenced.
    const tqds_strarr_t *confdirs = tqds_get_ext_confdir_list(handle);
    if (confdirs == nullptr || confdirs->count < 1 ||
        confdirs->values == nullptr || confdirs->values[0] == nullptr) {
        tqds_syslog(LOG_ERR, "Property %s is not set.", "Confdir_list");
        return 1;
    }

    ds_owned_str varhome(strip_path_elements(confdirs->values[0], 2));
    if (!varhome) {
        ds_internal_error("Unable to construct ORV_VARHOME.");
        return 1;
    }

    ds_owned_str command(start_command(varhome.get(), name.get()));
    if (!command) {
        ds_internal_error("unable to create command string to start orvbrokerd");
        return 1;
    }

    tqds_syslog_debug(9, "The command <%s> is used to start %s under pmf",
                      command.get(), OVMQ_DISPLAY_NAME);
    int status = tqds_pmf_start(handle, TQDS_PMF_SVC, 0, command.get(), -1);
    if (status == 0)
        tqds_syslog(LOG_NOTICE, "Start of %s completed successfully.",
                    command.get());
    else
        tqds_syslog(LOG_ERR, "Failed to start %s.", command.get());
    return status;
}
