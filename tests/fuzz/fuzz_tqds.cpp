// SPDX-License-Identifier: GPL-2.0-or-later
// Stand-in for the framework's logging calls in the fuzz targets. The
// message is formatted, so that every argument a caller passes is read, and
// then dropped.
#include <stdarg.h>
#include <stdio.h>

#include "tqds.h"

namespace {
void consume(const char *format, va_list ap)
{
    char text[256];
    (void)vsnprintf(text, sizeof text, format, ap);
}
} // namespace

extern "C" {

void tqds_syslog(int, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    consume(format, ap);
    va_end(ap);
}

void tqds_syslog_debug(int, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    consume(format, ap);
    va_end(ap);
}

const char *tqds_error_string(int) { return "error"; }

} // extern "C"
