// SPDX-License-Identifier: GPL-2.0-or-later
// logfile.h - the framework log <root>/log/messages.
//
// One line per entry, appended with a single write(2) on an O_APPEND
// descriptor so that concurrent writers never interleave within a line.
// Every line opens the file by name, so after a rotation renames it the
// next line creates the new one: no writer needs a signal to reopen it.
//
//   2024-05-01T12:00:00.123Z err [ORVT.ovmq,mq-rg,mq1,ovmq_probe] message
//
// The time is UTC with milliseconds; the priority is the syslog name (emerg,
// alert, crit, err, warning, notice, info, debug) or "debug<level>" for a
// debug entry. In the context and the message every control character, DEL
// and the backslash are escaped (\n, \r, \t, \\, \xHH), so no value can
// start a line of its own or forge one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tqc {

struct LogContext {
    std::string type, group, resource, method;
};

std::string escape_log_text(std::string_view text);

// text with every occurrence of a non-empty secret replaced by "[pass]".
std::string mask_values(std::string text, const std::vector<std::string> &secrets);

// "err" for LOG_ERR, ...; an unknown priority gives its number.
std::string priority_name(int priority);

// The whole line for one entry, newline included.
std::string format_log_line(std::string_view priority, const LogContext &ctx,
                            std::string_view message);

// Appends one line to the log of root, creating the file (0600) when it is
// missing; false when it cannot be written (the root's log directory
// missing, for one).
bool append_log(const std::string &root, std::string_view priority,
                const LogContext &ctx, std::string_view message);

// Where one framework log entry went.
struct LogDelivery {
    bool file = false;    // the framework log of the root
    bool syslog = false;  // the system-log daemon took it
};

// Writes one entry to the framework log of root and sends it to the system
// log (facility daemon, severity of priority, tagged tag) as
// "[type,group,resource,method] message", escaped as in the file. label is
// the file's priority field ("err", "debug5", ...).
LogDelivery deliver_log(const std::string &root, int priority, std::string_view label,
                        const LogContext &ctx, std::string_view message, std::string_view tag);

// Writes the entry to standard error, one write: "tag: label [context] message".
void stderr_log(std::string_view tag, std::string_view label, const LogContext &ctx,
                std::string_view message);

}  // namespace tqc
