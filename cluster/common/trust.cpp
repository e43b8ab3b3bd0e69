// SPDX-License-Identifier: GPL-2.0-or-later
#include "trust.h"

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tqc {

namespace {

// Falls back to the bare number when the user database has no entry for uid or the entry does not
// fit the buffer.
std::string owner_name(uid_t uid)
{
    char buf[1024];
    passwd pw{}, *res = nullptr;
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res)
        return std::string(res->pw_name) + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

// Empty means passed. The owner is checked before the mode, because an owner can change the mode
// at will. target marks the file itself, as opposed to a directory above it.
std::string check_stat(const std::string &p, const struct stat &st, bool target, uid_t euid)
{
    if (st.st_uid != 0 && st.st_uid != euid)
        return p + " is owned by " + owner_name(st.st_uid) + ", not by root";
    bool sticky_dir = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    // A directory of mode 1777 passes above the target but fails as the target; one of mode 0775
    // fails in both places.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && (target || !sticky_dir)) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return p + " (owner " + owner_name(st.st_uid) + ", mode " + mode +
               ") is writable by others than its owner";
    }
    return {};
}

// stat() follows symbolic links, so a link is judged by what it points to.
std::string check_one(const std::string &p, bool target, uid_t euid)
{
    struct stat st{};
    if (stat(p.c_str(), &st) < 0)
        return "cannot examine " + p + ": " + strerror(errno);
    return check_stat(p, st, target, euid);
}

// The path and each directory above it, from / down.
std::string check_chain(const std::string &path, uid_t euid)
{
    // "/a/b" gives "/a" and "/a/b"; "/" is checked separately, before them.
    std::vector<std::string> chain;
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/')
            chain.push_back(path.substr(0, i));
    if (std::string r = check_one("/", chain.empty(), euid); !r.empty())
        return r;
    for (size_t i = 0; i < chain.size(); ++i)
        if (std::string r = check_one(chain[i], i + 1 == chain.size(), euid); !r.empty())
            return r;
    return {};
}

}  // namespace

std::string untrusted_path(const std::string &path, unsigned euid)
{
    if (path.empty() || path[0] != '/')
        return "not an absolute path: " + path;
    // With its slash kept, "/a/b/" would put "/a/b" in the chain as a directory above the target,
    // where the sticky exception applies. The size test keeps "/" itself.
    std::string named = path;
    while (named.size() > 1 && named.back() == '/')
        named.pop_back();
    if (std::string r = check_chain(named, static_cast<uid_t>(euid)); !r.empty())
        return r;
    char resolved[PATH_MAX];
    if (!realpath(named.c_str(), resolved))
        return "cannot resolve " + path + ": " + strerror(errno);
    // The first pass does not see the directories a link leads through: if /etc/x points to
    // /srv/y, it checks /, /etc and the file, and only this second pass checks /srv.
    if (named != resolved)
        return check_chain(resolved, static_cast<uid_t>(euid));
    return {};
}

std::string untrusted_file(int fd, const std::string &name, unsigned euid)
{
    struct stat st{};
    if (fstat(fd, &st) < 0)
        return "cannot examine " + name + ": " + strerror(errno);
    if (!S_ISREG(st.st_mode))
        return name + " is not a regular file";
    // Judged as a target, so the sticky exception does not apply; the directories above are not
    // examined.
    return check_stat(name, st, true, static_cast<uid_t>(euid));
}

}  // namespace tqc
