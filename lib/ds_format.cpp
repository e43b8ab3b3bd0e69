// SPDX-License-Identifier: GPL-2.0-or-later
// Formatted owned strings and internal errors.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include "ds_utils.h"

namespace {

constexpr size_t first_capacity = 128;

// The first pass formats here, and a text that fits is copied into its
// block from here. A text that overflows the buffer of a pass makes the C
// library finish the pass through its slow discarding path, which cost a
// long text (a command line, a path) many times a pass that fits; only a
// text longer than this buffer takes a second pass.
constexpr size_t first_pass_buffer = 4096;

// Log at priority 3 without disturbing errno, so that a caller reporting
// "the current system error" still sees the cause.
void log_keep_errno(const char *text)
{
    int saved = errno;
    tqds_syslog(LOG_ERR, "%s", text);
    errno = saved;
}

}  // namespace

char *ds_string_format_v(const char *format, va_list ap)
{
    char *block = static_cast<char *>(malloc(first_capacity));
    if (block == nullptr) {
        log_keep_errno("Out of memory.");
        return nullptr;
    }

    // Each pass formats from a fresh copy, so both see every argument.
    char first[first_pass_buffer];
    va_list pass;
    va_copy(pass, ap);
    int needed = vsnprintf(first, sizeof first, format, pass);
    va_end(pass);

    if (needed >= 0 && needed <= static_cast<int>(first_capacity) - 1) {
        memcpy(block, first, static_cast<size_t>(needed) + 1);
    } else if (needed > static_cast<int>(first_capacity) - 1) {
        int saved = errno;
        tqds_syslog_debug(9, "ds_string_format_v(): growing string");
        errno = saved;
        size_t size = static_cast<size_t>(needed) + 1;
        char *grown = static_cast<char *>(realloc(block, size));
        if (grown == nullptr) {
            free(block);
            log_keep_errno("Out of memory.");
            return nullptr;
        }
        block = grown;
        if (size <= sizeof first) {
            memcpy(block, first, size);
        } else {
            // Longer than the first pass could hold: formatted again, whole.
            va_copy(pass, ap);
            needed = vsnprintf(block, size, format, pass);
            va_end(pass);
        }
    }

    if (needed < 0) {
        snprintf(block, first_capacity, "ds_string_format_v (%s)",
                 strerror(errno));
        int saved = errno;
        tqds_syslog(LOG_ERR, "INTERNAL ERROR: %s.", block);
        free(block);
        errno = saved;
        return nullptr;
    }
    return block;
}

char *ds_string_format(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    char *text = ds_string_format_v(format, ap);
    va_end(ap);
    return text;
}

void ds_internal_error(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    ds_owned_str message(ds_string_format_v(format, ap));
    va_end(ap);

    if (message) {
        tqds_syslog(LOG_ERR, "INTERNAL ERROR: %s.", message.get());
        return;
    }
    // The formatter has logged why it failed; report on the stack, since the
    // heap may be exhausted.
    char fallback[first_capacity];
    snprintf(fallback, sizeof fallback, "ds_internal_error (%s)",
             strerror(errno));
    tqds_syslog(LOG_ERR, "INTERNAL ERROR: %s.", fallback);
}
