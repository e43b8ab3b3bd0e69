// SPDX-License-Identifier: GPL-2.0-or-later
// A private mount namespace for the test process, so that tests can place
// files at the agent's fixed paths (/usr/bin/orvbrokerd, /usr/bin/orvcmd,
// /opt/ORVTtqovmq/lib/locale) without touching the host.
//
// enter() unshares the mount namespace once per process, makes every mount
// private, mounts a tmpfs over /opt and an overlay over /usr/bin whose upper
// layer lies in that tmpfs. Everything written below either vanishes with the
// process. The helpers refuse to write unless both mounts are in place.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace private_mounts {

// Scratch space for the overlay's layers and for test trees.
inline constexpr const char *scratch = "/opt/.test";

inline bool mounted_as(const char *dir, long magic)
{
    struct statfs fs;
    return statfs(dir, &fs) == 0 && static_cast<long>(fs.f_type) == magic;
}

// True when /usr/bin and /opt are this process's own.
inline bool active()
{
    return mounted_as("/opt", TMPFS_MAGIC) &&
           mounted_as("/usr/bin", OVERLAYFS_SUPER_MAGIC);
}

// Empty on success, else why the namespace could not be set up.
inline std::string enter_once()
{
    if (geteuid() != 0)
        return "needs root";
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("unshare: ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("make / private: ") + strerror(errno);
    if (mount("tmpfs", "/opt", "tmpfs", 0, "mode=0755") != 0)
        return std::string("tmpfs on /opt: ") + strerror(errno);
    std::error_code ec;
    std::filesystem::create_directories(std::string(scratch) + "/upper", ec);
    std::filesystem::create_directories(std::string(scratch) + "/work", ec);
    std::string options = std::string("lowerdir=/usr/bin,upperdir=") +
                          scratch + "/upper,workdir=" + scratch + "/work";
    if (mount("overlay", "/usr/bin", "overlay", 0, options.c_str()) != 0)
        return std::string("overlay on /usr/bin: ") + strerror(errno);
    return active() ? "" : "mounts not in place";
}

// True for a path below one of the private mounts, in the namespace.
inline bool writable(const std::string &path)
{
    return active() && path.find("/..") == std::string::npos &&
           (path.rfind("/usr/bin/", 0) == 0 || path.rfind("/opt/", 0) == 0);
}

// Sets the namespace up on the first call; empty when it is in place.
inline const std::string &enter()
{
    static const std::string failure = enter_once();
    return failure;
}

// Writes a small file at path with exactly mode (umask aside), creating its
// directories; refuses paths outside the private mounts.
inline bool put_file(const std::string &path, mode_t mode,
                     const std::string &content = "#!/bin/sh\nexit 0\n")
{
    if (!writable(path))
        return false;
    std::error_code ec;
    std::filesystem::create_directories(
        std::filesystem::path(path).parent_path(), ec);
    (void)unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = write(fd, content.data(), content.size()) ==
              static_cast<ssize_t>(content.size());
    ok = close(fd) == 0 && ok;
    return ok && chmod(path.c_str(), mode) == 0;
}

// Removes path (a file or a whole tree); refuses paths outside the private
// mounts.
inline bool remove_path(const std::string &path)
{
    if (!writable(path))
        return false;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return !ec;
}

}  // namespace private_mounts
