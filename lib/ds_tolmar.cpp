// Key-value configuration files: one setting per line, the key, one blank,
// tab or newline, then the value verbatim to the end of the line.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>

#include <string_view>

#include "ds_utils.h"

namespace {

struct file_closer {
    void operator()(FILE *f) const noexcept { (void)fclose(f); }
};
using owned_file = std::unique_ptr<FILE, file_closer>;

// Clears a buffer when it goes out of scope: the only file read this way
// holds the administrator's password.
struct wipe_on_exit {
    char *buffer;
    size_t size;
    ~wipe_on_exit() { explicit_bzero(buffer, size); }
};

// Copy text into a buffer of capacity bytes, cut and always terminated. An
// empty view may have no data pointer at all, which memcpy must not be given.
void copy_cut(char *dest, size_t capacity, std::string_view text)
{
    size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    if (n != 0)
        memcpy(dest, text.data(), n);
    dest[n] = '\0';
}

}  // namespace

int split_tolmar_line(char *line, char *key, char *value)
{
    key[0] = '\0';
    value[0] = '\0';

    std::string_view rest(line);
    size_t start = rest.find_first_not_of(" \t\n");
    if (start == std::string_view::npos)
        return 0;
    rest.remove_prefix(start);

    size_t key_end = rest.find_first_of(" \t\n");
    std::string_view k = rest.substr(0, key_end);
    std::string_view v;
    if (key_end != std::string_view::npos) {
        // The one separator character is consumed; the value runs to the
        // next newline.
        v = rest.substr(key_end + 1);
        v = v.substr(0, v.find('\n'));
    }

    copy_cut(key, DS_TOLMAR_KEY_SIZE, k);
    copy_cut(value, DS_TOLMAR_VALUE_SIZE, v);
    return (k.size() >= DS_TOLMAR_KEY_SIZE || v.size() >= DS_TOLMAR_VALUE_SIZE)
               ? 1
               : 0;
}

int ds_get_tolmar_value(const char *file, const char *key, char *value)
{
    owned_file f(fopen(file, "re"));
    if (!f) {
        tqds_syslog(LOG_ERR, "File %s is not readable: %s.", file,
                    strerror(errno));
        return 6;
    }

    char line[DS_TOLMAR_LINE_SIZE];
    char line_key[DS_TOLMAR_KEY_SIZE];
    wipe_on_exit wipe{line, sizeof line};
    for (;;) {
        // A line longer than the buffer is read on as a line of its own.
        if (fgets(line, sizeof line, f.get()) == nullptr) {
            bool failed = ferror(f.get()) != 0;
            f.reset();
            if (failed)
                return 1;
            tqds_syslog(LOG_ERR,
                        "Configuration file <%s> does not configure %s.",
                        file, key);
            return 3;
        }
        int cut = split_tolmar_line(line, line_key, value);
        if (strcasecmp(line_key, key) != 0)
            continue;
        f.reset();
        if (cut != 0) {
            ds_internal_error("String handling error getting value of %s from "
                              "%s. The value may be too long.",
                              key, file);
            return 18;
        }
        tqds_syslog_debug(9, "Found the value of %s in %s", key, file);
        return 0;
    }
}
