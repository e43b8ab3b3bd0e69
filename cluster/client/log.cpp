// SPDX-License-Identifier: LGPL-2.1-or-later
// tqds_syslog and tqds_syslog_debug: the framework log file of the root and
// the system log (facility daemon, tagged with the program's name). A line
// that neither took goes to standard error, so none is lost without a
// trace; while the framework log takes the lines, standard error stays the
// program's own (the agent's methods print exactly their own messages there).
#include <syslog.h>

#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "handle.h"
#include "registry.h"

namespace {

// The logging calls take no handle: they log for the handle that
// tqds_initialize set up last in this process.
// Without one, the root comes from the environment at each call and the
// method is the program's name.
struct Context {
    const tqds_handle *handle = nullptr;
    std::optional<std::string> root;
    tqc::LogContext ctx;
    int debug_level = 0;
};

Context &context()
{
    static Context c;
    return c;
}

void emit(int priority, const std::string &label, std::string message)
{
    Context &c = context();
    message = tqc::mask_values(std::move(message), tqc::secret_values(c.handle));
    tqc::LogContext bare;
    if (!c.root)
        bare.method = program_invocation_short_name;
    const tqc::LogContext &ctx = c.root ? c.ctx : bare;
    tqc::LogDelivery d = tqc::deliver_log(c.root ? *c.root : tqc::root_dir(), priority, label,
                                          ctx, message, program_invocation_short_name);
    if (!d.file && !d.syslog)
        tqc::stderr_log(program_invocation_short_name, label, ctx, message);
}

std::string vformat(const char *format, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    char small[512];
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return {};
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n), '\0');
    (void)vsnprintf(out.data(), out.size() + 1, format, ap);
    return out;
}

}  // namespace

namespace tqc {

void set_log_context(const tqds_handle *handle, const std::string &root,
                     const LogContext &ctx, int debug_level)
{
    Context &c = context();
    c.handle = handle;
    c.root = root;
    c.ctx = ctx;
    c.debug_level = debug_level;
}

void clear_log_context(const tqds_handle *handle)
{
    Context &c = context();
    if (c.handle != handle)
        return;
    c.handle = nullptr;
    c.root.reset();
    c.ctx = {};
    c.debug_level = 0;
}

void log_message(int priority, const std::string &message)
{
    try {
        emit(priority, priority_name(priority), message);
    } catch (...) {
        // Logging never fails its caller.
    }
}

}  // namespace tqc

namespace {

// Formats and writes one line at priority, or as a debug line of level when
// level is not negative; logging never fails its caller.
void vlog(int priority, int level, const char *format, va_list ap) noexcept
{
    try {
        std::string message = vformat(format, ap);
        emit(priority,
             level < 0 ? tqc::priority_name(priority) : "debug" + std::to_string(level),
             std::move(message));
    } catch (...) {
    }
}

}  // namespace

extern "C" {

void tqds_syslog(int priority, const char *format, ...)
{
    if (!format)
        return;
    va_list ap;
    va_start(ap, format);
    vlog(priority, -1, format, ap);
    va_end(ap);
}

void tqds_syslog_debug(int level, const char *format, ...)
{
    if (!format || context().debug_level < level)
        return;
    va_list ap;
    va_start(ap, format);
    vlog(LOG_DEBUG, level, format, ap);
    va_end(ap);
}

}  // extern "C"
