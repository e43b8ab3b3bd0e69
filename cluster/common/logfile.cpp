// SPDX-License-Identifier: GPL-2.0-or-later
// The framework log file.
#include "logfile.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "registry.h"
#include "syslog_send.h"

namespace tqc {

// Makes text fit for one log line. Bytes from 0x80 up pass unchanged, so UTF-8 stays readable.
std::string escape_log_text(std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Where plain char is signed, bytes from 0x80 up would be negative and pass for control
        // characters.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Escaped too, so that a backslash followed by n in the input differs from an escaped
        // newline.
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\x";
                // The high four bits come first: 0x1b gives 1 and b, written as \x1b.
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += ch;
            }
        }
    }
    return out;
}

std::string mask_values(std::string text, const std::vector<std::string> &secrets)
{
    for (const auto &secret : secrets) {
        // find() matches an empty string at every position, so the loop below would not end as
        // intended.
        if (secret.empty())
            continue;
        // The search goes on 6 characters later, the length of "[pass]", so the replacement is not
        // searched again for the same secret.
        for (size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + 6))
            text.replace(at, secret.size(), "[pass]");
    }
    return text;
}

std::string priority_name(int priority)
{
    static constexpr const char *names[] = {"emerg",   "alert",  "crit", "err",
                                            "warning", "notice", "info", "debug"};
    // Drops the facility bits: LOG_DAEMON | LOG_ERR gives "err" just as LOG_ERR does.
    int p = LOG_PRI(priority);
    return p >= 0 && p < 8 ? names[p] : std::to_string(priority);
}

namespace {

// "[type,group,resource,method] message", escaped. Built by appending:
// GCC 12 at -O3 reports a false -Wrestrict overlap for a literal prepended
// to a std::string temporary.
std::string entry_text(const LogContext &ctx, std::string_view message)
{
    std::string s(1, '[');
    s += escape_log_text(ctx.type);
    s += ',';
    s += escape_log_text(ctx.group);
    s += ',';
    s += escape_log_text(ctx.resource);
    s += ',';
    s += escape_log_text(ctx.method);
    s += "] ";
    s += escape_log_text(message);
    return s;
}

}  // namespace

// Stamps the line with the time of this call. The priority goes in as given; only the context and
// the message are escaped.
std::string format_log_line(std::string_view priority, const LogContext &ctx,
                            std::string_view message)
{
    std::string line = format_time_ms(now_ms());
    line += ' ';
    line += priority;
    line += ' ';
    line += entry_text(ctx, message);
    line += '\n';
    return line;
}

bool append_log(const std::string &root, std::string_view priority, const LogContext &ctx,
                std::string_view message)
{
    std::string line = format_log_line(priority, ctx, message);
    int fd = open(log_file(root).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ssize_t n = write(fd, line.data(), line.size());
    close(fd);
    // A short write counts as failure, though part of the line may be in the file by then.
    return n == static_cast<ssize_t>(line.size());
}

LogDelivery deliver_log(const std::string &root, int priority, std::string_view label,
                        const LogContext &ctx, std::string_view message, std::string_view tag)
{
    LogDelivery d;
    // The two deliveries are independent: a failed file write does not keep the entry from the
    // system log, and the caller sees both results.
    d.file = append_log(root, label, ctx, message);
    d.syslog = syslog_send(LOG_DAEMON | LOG_PRI(priority), tag, entry_text(ctx, message)) == 0;
    return d;
}

// Carries no time, unlike the file's lines, and a failed write is ignored.
void stderr_log(std::string_view tag, std::string_view label, const LogContext &ctx,
                std::string_view message)
{
    std::string line(tag);
    line += ": ";
    line += label;
    line += ' ';
    line += entry_text(ctx, message);
    line += '\n';
    (void)!write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace tqc
