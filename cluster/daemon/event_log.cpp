// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon's entries in the framework log and the system log.
#include <cstdarg>
#include <cstdio>

#include "base.h"
#include "logfile.h"

namespace tqc::daemon {

// Takes finished text and does no formatting or cutting itself, unlike log_event. The entry also
// goes to stderr when either the system log or the file missed it, so one may hold it as well.
void log_event_in(const std::string &root, int priority, const std::string &resource,
                  const std::string &type, const std::string &group, const std::string &text)
{
    try {
        LogContext ctx{type, group, resource, "tqclusterd"};
        std::string label = priority_name(priority);
        LogDelivery d = deliver_log(root, priority, label, ctx, text, "tqclusterd");
        if (!d.syslog || !d.file)
            stderr_log("tqclusterd", label, ctx, text);
    } catch (...) {
        // Logging never fails the daemon.
    }
}

// Leaves type and group empty in the context; log_event_in is the way to set them.
void log_event(const std::string &root, int priority, const std::string &resource,
               const char *fmt, ...)
{
    // A longer message is cut to 1023 characters and still logged, since vsnprintf then returns
    // the full length, not a negative number.
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    try {
        LogContext ctx{"", "", resource, "tqclusterd"};
        std::string label = priority_name(priority);
        LogDelivery d = deliver_log(root, priority, label, ctx, text, "tqclusterd");
        if (!d.syslog || !d.file)
            stderr_log("tqclusterd", label, ctx, text);
    } catch (...) {
        // Logging never fails the daemon.
    }
}

}  // namespace tqc::daemon
