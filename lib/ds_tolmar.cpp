// SPDX-License-Identifier: GPL-2.0-or-later
// Key-value configuration files: one setting per line, the key, one blank,
// tab or newline, then the value verbatim to the end of the line.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

#include "ds_utils.h"

namespace {

struct file_closer {
    void operator()(FILE *f) const noexcept { (void)fclose(f); }
};
using owned_file = std::unique_ptr<FILE, file_closer>;

// A descriptor closed when it goes out of scope unless handed on.
class owned_fd {
public:
    explicit owned_fd(int fd = -1) : fd_(fd) {}
    ~owned_fd()
    {
        if (fd_ >= 0)
            (void)close(fd_);
    }
    owned_fd(const owned_fd &) = delete;
    owned_fd &operator=(const owned_fd &) = delete;
    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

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

// Largest file the lookup reads: a settings file of a few lines, never a
// device or a log that happens to share the name.
constexpr off_t max_file_size = 1024 * 1024;

// Room for the longest refusal text below with its numbers.
constexpr size_t reason_size = 128;

const char *file_kind(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR: return "a directory";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    default: return "of an unknown kind";
    }
}

// The rule for a file the super-user reads on behalf of a resource: what the
// file holds must come from root or from the owner of the directory it lies
// in, so nobody else can plant or swap it. It is a regular file with one
// link (a hard link would let the owner of another name choose its content
// and keep it after a change here), owned by root or by the directory's
// owner. Returns an empty reason when the file passes.
void check_settings_file(const struct stat &file, const struct stat &dir,
                         char *reason)
{
    reason[0] = '\0';
    if (!S_ISREG(file.st_mode))
        (void)snprintf(reason, reason_size, "not a regular file but %s",
                       file_kind(file.st_mode));
    else if (file.st_nlink != 1)
        (void)snprintf(reason, reason_size,
                       "it has %ju hard links, a settings file has one",
                       static_cast<uintmax_t>(file.st_nlink));
    else if (file.st_uid != 0 && file.st_uid != dir.st_uid)
        (void)snprintf(reason, reason_size,
                       "owned by uid %ju, neither root nor the owner of its "
                       "directory (uid %ju)",
                       static_cast<uintmax_t>(file.st_uid),
                       static_cast<uintmax_t>(dir.st_uid));
    else if (file.st_size > max_file_size)
        (void)snprintf(reason, reason_size, "larger than 1 MiB");
}

// Opens the file for reading as the caller. The directory part of the path
// is resolved as usual; a symbolic link in the last component is not
// followed, and the open never blocks (a FIFO in the file's place). The
// opened file must then pass check_settings_file against the directory it
// was opened in. One that group or others may access is read, with a
// warning. Returns the stream, or null after logging why.
FILE *open_settings_file(const char *file)
{
    char reason[reason_size];
    const char *slash = strrchr(file, '/');
    char dir[PATH_MAX];
    const char *base = file;
    if (slash == nullptr) {
        strcpy(dir, ".");
    } else {
        size_t n = slash == file ? 1 : static_cast<size_t>(slash - file);
        if (n >= sizeof dir) {
            tqds_syslog(LOG_ERR, "File %s is not readable: %s.", file,
                        strerror(ENAMETOOLONG));
            return nullptr;
        }
        memcpy(dir, file, n);
        dir[n] = '\0';
        base = slash + 1;
    }
    struct stat dir_st, st;
    owned_fd dfd(open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() < 0 || fstat(dfd.get(), &dir_st) != 0) {
        tqds_syslog(LOG_ERR, "File %s is not readable: %s.", file,
                    strerror(errno));
        return nullptr;
    }
    owned_fd fd(openat(dfd.get(), *base != '\0' ? base : ".",
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                           O_CLOEXEC));
    if (fd.get() < 0) {
        // The base name holds no "/", so ELOOP can only mean that it is a
        // symbolic link, which O_NOFOLLOW refuses.
        tqds_syslog(LOG_ERR, "File %s is not readable: %s.", file,
                    errno == ELOOP ? "a symbolic link, which is not followed"
                                   : strerror(errno));
        return nullptr;
    }
    if (fstat(fd.get(), &st) != 0) {
        tqds_syslog(LOG_ERR, "File %s is not readable: %s.", file,
                    strerror(errno));
        return nullptr;
    }
    check_settings_file(st, dir_st, reason);
    if (reason[0] != '\0') {
        tqds_syslog(LOG_ERR, "File %s is not readable: %s.", file, reason);
        return nullptr;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        tqds_syslog(LOG_WARNING,
                    "File %s is open to group or others (mode %04o); "
                    "mode 0600 keeps it to its owner.",
                    file, static_cast<unsigned>(st.st_mode & 07777));
    // The stream reads the descriptor that was checked; O_NONBLOCK means
    // nothing to a regular file.
    FILE *f = fdopen(fd.get(), "r");
    if (f == nullptr) {
        tqds_syslog(LOG_ERR, "File %s is not readable: %s.", file,
                    strerror(errno));
        return nullptr;
    }
    (void)fd.release();
    return f;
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
    owned_file f(open_settings_file(file));
    if (!f)
        return 6;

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
