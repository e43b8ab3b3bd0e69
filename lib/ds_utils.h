// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * ds_utils.h - generic support of the agent: formatted owned strings,
 * internal errors, path trimming, key-value file lookup and file checks.
 */
#ifndef DS_UTILS_H
#define DS_UTILS_H

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "tqds.h"

/* Owned strings are released with free(). Inside the agent they are held by
 * ds_owned_str so that every path releases them. */
struct ds_free_deleter {
    void operator()(char *p) const noexcept { free(p); }
};
using ds_owned_str = std::unique_ptr<char, ds_free_deleter>;

// An owned string that carries the administrator's password: wiped before
// it is released.
struct ds_secret_deleter {
    void operator()(char *p) const noexcept
    {
        explicit_bzero(p, strlen(p));
        free(p);
    }
};
using ds_secret_str = std::unique_ptr<char, ds_secret_deleter>;

// The framework's network address list, released with
// tqds_free_netaddr_list.
struct ds_netaddr_list_deleter {
    void operator()(tqds_netaddr_list_t *l) const noexcept
    {
        tqds_free_netaddr_list(l);
    }
};
using ds_owned_netaddr_list =
    std::unique_ptr<tqds_netaddr_list_t, ds_netaddr_list_deleter>;

/* percent of a budget of whole seconds, truncated toward zero, but at least
 * 1 second: a share that rounds to 0 could never be met. */
constexpr int ds_budget_share(int budget, int percent)
{
    const long long share = static_cast<long long>(budget) * percent / 100;
    return share < 1 ? 1 : static_cast<int>(share);
}

/* Capacities of the key-value lookup. */
constexpr int DS_TOLMAR_LINE_SIZE = 2051;  /* 2050 characters and the NUL */
constexpr int DS_TOLMAR_KEY_SIZE = 1024;   /* 1023 characters and the NUL */
constexpr int DS_TOLMAR_VALUE_SIZE = 1025; /* 1024 characters and the NUL */

/* Format into a heap string sized to fit; null after logging the failure. */
[[nodiscard]] char *ds_string_format(const char *format, ...)
    TQDS_PRINTF(1, 2);
[[nodiscard]] char *ds_string_format_v(const char *format, va_list ap)
    TQDS_PRINTF(1, 0);

/* Log "INTERNAL ERROR: <message>." at priority 3; never fails. */
void ds_internal_error(const char *format, ...) TQDS_PRINTF(1, 2);

/* Copy of path less its last count components; null after logging why. */
[[nodiscard]] char *strip_path_elements(const char *path, int count);

/* Split one line into key (DS_TOLMAR_KEY_SIZE) and value
 * (DS_TOLMAR_VALUE_SIZE); 0 when both fitted, 1 when one was cut. */
int split_tolmar_line(char *line, char *key, char *value);

/* Look key up in a key-value file: 0 found, 1 read error, 3 not configured,
 * 6 not readable, 18 key or value too long. value holds at least
 * DS_TOLMAR_VALUE_SIZE bytes and is defined only for 0. The file is opened as
 * the caller without following a symbolic link in its last component; it
 * must be a regular file of at most 1 MiB with one link, owned by root or by
 * the owner of its directory, else it is not readable (6, with the reason).
 * Group or others access is logged as a warning. */
[[nodiscard]] int ds_get_tolmar_value(const char *file, const char *key,
                                      char *value);

/* Check that the composed path can be reached and its mode has every bit of
 * mode: 0 yes, 1 the path could not be composed, 6 no. */
[[nodiscard]] int ds_validate_file(int print, int mode, const char *format,
                                   ...) TQDS_PRINTF(3, 4);

/* Shell words for values inserted into command lines. A value made only of
 * letters, digits and "_-./:,@%+=" (not starting with "=") is returned
 * unchanged; any other value, the empty one included, is single-quoted with
 * each ' written as '\''. ds_shell_quote gives one word for a line that one
 * shell parses. ds_shell_quote_nested gives the text to place inside a
 * single-quoted argument of "sh -c '...'": the outer shell removes one level
 * and the inner shell then reads exactly one word. Both return an owned string,
 * or null after logging "Out of memory.". */
[[nodiscard]] char *ds_shell_quote(const char *value);
[[nodiscard]] char *ds_shell_quote_nested(const char *value);

/* Report each bit of required that file_mode lacks. */
void ds_check_file_mode(int print, const char *path, int file_mode,
                        int required);

#endif /* DS_UTILS_H */
