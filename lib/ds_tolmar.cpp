// Key-value configuration files: one setting per line, the key, one blank,
// tab or newline, then the value verbatim to the end of the line.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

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

// Largest file the lookup reads: a settings file of a few lines, never a
// device or a log that happens to share the name.
constexpr off_t max_file_size = 1024 * 1024;

// Supplementary groups the lookup can set aside while it opens the file.
constexpr int max_groups = 256;

// While alive, file-system access is checked as the given owner (fsuid,
// fsgid, no supplementary groups) instead of the super-user. Only the
// super-user switches; any other caller is already checked as itself. The
// caller's identity is restored on destruction. The agent has no threads, so
// the credentials of the whole process may change for this moment.
class owner_identity {
public:
    owner_identity(uid_t uid, gid_t gid)
    {
        if (geteuid() != 0 || uid == 0)
            return;
        ngroups_ = getgroups(max_groups, groups_);
        if (ngroups_ < 0 || setgroups(0, nullptr) != 0) {
            failed_ = true;
            return;
        }
        (void)setfsgid(gid);
        (void)setfsuid(uid);
        // setfsuid reports no error; a second call returns the id in force.
        switched_ = true;
        failed_ = static_cast<uid_t>(setfsuid(uid)) != uid ||
                  static_cast<gid_t>(setfsgid(gid)) != gid;
    }
    ~owner_identity()
    {
        if (!switched_)
            return;
        (void)setfsuid(0);
        (void)setfsgid(getegid());
        (void)setgroups(static_cast<size_t>(ngroups_), groups_);
    }
    owner_identity(const owner_identity &) = delete;
    owner_identity &operator=(const owner_identity &) = delete;
    [[nodiscard]] bool failed() const { return failed_; }

private:
    gid_t groups_[max_groups];
    int ngroups_ = 0;
    bool switched_ = false, failed_ = false;
};

// Opens the file for reading with the file-system identity of the owner of
// the directory that holds it, so that whoever may write that directory
// cannot make the super-user read a file that the owner could not read (a
// link to a root-only file, for example). The open never blocks (a FIFO in
// its place), and only a regular file of bounded size is accepted; a
// directory is let through and fails at its first read like any read error.
// Returns the stream, or null with *reason set to a text for the log.
FILE *open_settings_file(const char *file, const char **reason)
{
    const char *slash = strrchr(file, '/');
    char dir[PATH_MAX];
    const char *base = file;
    if (slash == nullptr) {
        strcpy(dir, ".");
    } else {
        size_t n = slash == file ? 1 : static_cast<size_t>(slash - file);
        if (n >= sizeof dir) {
            *reason = strerror(ENAMETOOLONG);
            return nullptr;
        }
        memcpy(dir, file, n);
        dir[n] = '\0';
        base = slash + 1;
    }
    int dfd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (dfd < 0 || fstat(dfd, &st) != 0) {
        *reason = strerror(errno);
        if (dfd >= 0)
            (void)close(dfd);
        return nullptr;
    }
    int fd = -1;
    {
        owner_identity owner(st.st_uid, st.st_gid);
        if (owner.failed())
            errno = EPERM;
        else
            fd = openat(dfd, *base != '\0' ? base : ".",
                        O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    int open_errno = errno;
    (void)close(dfd);
    if (fd < 0) {
        *reason = strerror(open_errno);
        return nullptr;
    }
    if (fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
        *reason = "not a regular file";
    } else if (S_ISREG(st.st_mode) && st.st_size > max_file_size) {
        *reason = "larger than 1 MiB";
    } else {
        FILE *f = fdopen(fd, "r");
        if (f != nullptr)
            return f;
        *reason = strerror(errno);
    }
    (void)close(fd);
    return nullptr;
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
    const char *reason = nullptr;
    owned_file f(open_settings_file(file, &reason));
    if (!f) {
        tqds_syslog(LOG_ERR, "File %s is not readable: %s.", file, reason);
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
