// SPDX-License-Identifier: GPL-2.0-or-later
// Extension properties and the broker administrator's password.
#include <string.h>
#include <sys/prctl.h>
#include <syslog.h>

#include "broker_ops.h"
#include "ds_utils.h"

// Reads extension properties through the framework and the password from a file in the
// configuration directory; strings are handed out as heap copies that the caller owns. Both
// property getters clear the output before they read, so a caller that ignores the status still
// finds null or 0. A return of 0 does not promise a string: a null property also returns 0, so
// callers test the pointer too.
int get_string_ext_property(tqds_handle_t handle, const char *name,
                            char **value)
{
    *value = nullptr;
    tqds_prop_value_t *record = nullptr;
    int status = tqds_get_ext_property(handle, name, TQDS_PROP_STRING, &record);
    if (status != 0 || record == nullptr) {
        tqds_syslog(LOG_ERR, "Failed to retrieve the property %s: %s.", name,
                    tqds_error_string(status));
        return status;
    }
    if (record->val.str == nullptr) {
        tqds_syslog(LOG_INFO, "Extension property <%s> has a value of <%s>",
                    name, "NULL");
        return 0;
    }
    char *copy = strdup(record->val.str);
    if (copy == nullptr) {
        tqds_syslog(LOG_ERR, "Out of memory.");
        return 1;
    }
    tqds_syslog(LOG_INFO, "Extension property <%s> has a value of <%s>", name,
                copy);
    *value = copy;
    return 0;
}

// svc_stop relies on the cleared output: when Smooth_shutdown cannot be read it sees 0 and takes
// the SIGTERM path.
int get_boolean_ext_property(tqds_handle_t handle, const char *name,
                             int *value)
{
    *value = 0;
    tqds_prop_value_t *record = nullptr;
    int status =
        tqds_get_ext_property(handle, name, TQDS_PROP_BOOLEAN, &record);
    if (status != 0 || record == nullptr) {
        tqds_syslog(LOG_ERR, "Failed to retrieve the property %s: %s.", name,
                    tqds_error_string(status));
        return status;
    }
    *value = record->val.boolean;
    tqds_syslog(LOG_INFO, "Extension property <%s> has a value of <%s>", name,
                *value != 0 ? "B_TRUE" : "B_FALSE");
    return 0;
}

// The caller owns the returned copy and has to keep it secret. Null stands for a failed path,
// lookup or copy alike. The process stays undumpable after the call.
char *get_mq_password(const char *confdir)
{
    ds_owned_str path(ds_string_format("%s/tqovmqconfig", confdir));
    if (!path) {
        tqds_syslog(LOG_ERR, "Unable to compose %s path.", "tqovmqconfig");
        return nullptr;
    }
    // From here on the process holds the password: no core file of it, and
    // no other user's debugger or /proc reader gets at its memory.
    (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    char buffer[DS_TOLMAR_VALUE_SIZE];
    int status = ds_get_tolmar_value(path.get(), "Password", buffer);
    path.reset();
    // Copied before the buffer is wiped, and only after a successful lookup; the wipe runs on both
    // outcomes.
    char *password = status == 0 ? strdup(buffer) : nullptr;
    // Leave no copy of the password on the stack.
    explicit_bzero(buffer, sizeof buffer);
    return password;
}
