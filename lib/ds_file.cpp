// SPDX-License-Identifier: GPL-2.0-or-later
// File checks: reachability and required mode bits.
#include <errno.h>
#include <libintl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <syslog.h>

#include "ds_utils.h"

// Checks that a path can be reached and that its mode has the bits a caller asks for.
// ds_validate_file composes the path, probes it with statvfs and then stat, and hands a mode that
// falls short to ds_check_file_mode, which walks the mode_reports table. Failures go to the system
// log and, when print is non-zero, translated to standard error.
#define N_(text) text

namespace {

struct mode_report {
    int bit;
    const char *log_text;
    // N_ leaves the literal unchanged, so the table can be constexpr; gettext looks it up only
    // when printing, and the key includes the newline.
    const char *stderr_text; // catalogue key of the standard-error copy
};

// Examined in this order; every missing bit among them is reported.
constexpr mode_report mode_reports[] = {
    {0400, "No permission for owner to read %s.",
     N_("No permission for owner to read %s.\n")},
    {0200, "No permission for owner to write %s.",
     N_("No permission for owner to write %s.\n")},
    {0100, "No permission for owner to execute %s.",
     N_("No permission for owner to execute %s.\n")},
    {040, "No permission for group to read %s.",
     N_("No permission for group to read %s.\n")},
    {020, "No permission for group to write %s.",
     N_("No permission for group to write %s.\n")},
    {010, "No permission for group to execute %s.",
     N_("No permission for group to execute %s.\n")},
    {040000, "%s is not a directory.", N_("%s is not a directory.\n")},
    {0100000, "%s is not an ordinary file.",
     N_("%s is not an ordinary file.\n")},
};

void report_unreachable(int print, const char *path)
{
    // Taken first, because the logging call may change errno.
    const char *reason = strerror(errno);
    tqds_syslog(LOG_ERR, "Cannot access file: %s (%s)", path, reason);
    if (print)
        fprintf(stderr, gettext("Cannot access file: %s (%s)\n"), path,
                reason);
}

}  // namespace

void ds_check_file_mode(int print, const char *path, int file_mode,
                        int required)
{
    int reported = 0;
    for (const mode_report &row : mode_reports) {
        // Required 0500 against mode 0100640 skips 0400, which is present, and reports only 0100.
        if ((required & row.bit) == 0 || (file_mode & row.bit) != 0)
            continue;
        tqds_syslog(LOG_ERR, row.log_text, path);
        if (print)
            fprintf(stderr, gettext(row.stderr_text), path);
        reported++;
    }
    // Covers missing bits that have no row: required 04000 against 0100644 matches none, so the
    // whole required mode is named instead.
    if (reported == 0) {
        tqds_syslog(LOG_ERR, "Mode for file %s needs to be %03o", path,
                    static_cast<unsigned>(required));
        if (print)
            fprintf(stderr, gettext("Mode for file %s needs to be %03o\n"),
                    path, static_cast<unsigned>(required));
    }
}

int ds_validate_file(int print, int mode, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    ds_owned_str path(ds_string_format_v(format, ap));
    va_end(ap);
    // ds_string_format_v has already logged the failure, so only the standard-error copy is left.
    if (!path) {
        if (print)
            fputs(gettext("Out of memory.\n"), stderr);
        return 1;
    }

    tqds_syslog_debug(9, "Validating file %s with mode %03o", path.get(),
                      static_cast<unsigned>(mode));

    struct statvfs fs;
    if (statvfs(path.get(), &fs) != 0) {
        report_unreachable(print, path.get());
        return 6;
    }
    // A mode of 0 asks only for reachability, which statvfs has just shown.
    if (mode == 0)
        return 0;

    struct stat st;
    if (stat(path.get(), &st) != 0) {
        report_unreachable(print, path.get());
        return 6;
    }
    int file_mode = static_cast<int>(st.st_mode);
    if ((file_mode & mode) == mode)
        return 0;
    ds_check_file_mode(print, path.get(), file_mode, mode);
    return 6;
}
