// SPDX-License-Identifier: GPL-2.0-or-later
// The cgroup v2 subtree of the daemon: one group per tag.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "base.h"
#include "cgroup_name.h"

namespace tqc::daemon {

namespace {

// Mount points in mountinfo escape space, tab, newline and backslash as \ooo.
std::string unescape_mount(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            int v = 0;
            bool ok = true;
            for (size_t k = 1; k <= 3; ++k) {
                if (s[i + k] < '0' || s[i + k] > '7')
                    ok = false;
                else
                    v = v * 8 + (s[i + k] - '0');
            }
            if (ok) {
                out.push_back(static_cast<char>(v));
                i += 3;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::string find_cgroup2() {
    std::ifstream f("/proc/self/mountinfo");
    std::string line;
    while (std::getline(f, line)) {
        size_t sep = line.find(" - ");
        if (sep == std::string::npos)
            continue;
        std::istringstream tail(line.substr(sep + 3));
        std::string fstype;
        tail >> fstype;
        if (fstype != "cgroup2")
            continue;
        std::istringstream head(line.substr(0, sep));
        std::string field, mount;
        for (int i = 0; i < 5 && head >> field; ++i)
            if (i == 4)
                mount = unescape_mount(field);
        if (!mount.empty())
            return mount;
    }
    return {};
}

bool make_dir(const std::string &d) {
    return ::mkdir(d.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace

Cgroups cgroups_open(std::string_view root) {
    Cgroups cg;
    const char *mode = getenv("TQCLUSTER_CGROUP");
    if (mode && std::string_view(mode) == "off")
        return cg;
    std::string mount = find_cgroup2();
    if (mount.empty())
        return cg;
    if (mode && std::string_view(mode) == "delegate")
        return cgroups_open_delegated(mount);
    std::string top = mount + "/tqcluster";
    std::string base = top + "/" + cgroup_root_id(root);
    if (!make_dir(top) || !make_dir(base) || access(base.c_str(), W_OK) != 0 ||
        access((base + "/cgroup.procs").c_str(), W_OK) != 0)
        return cg;
    cg.base = base;
    cg.has_kill = access((base + "/cgroup.kill").c_str(), W_OK) == 0;
    return cg;
}

// More than a line of cgroup.procs ("4194304\n") takes.
constexpr size_t kLineRoom = 64;

std::vector<pid_t> cgroup_pids(int fd) {
    // A status snapshot reads this for every tag: plain reads into a stack
    // buffer, no stream or locale per group. Reading from offset 0 starts
    // the kernel's listing afresh, so a descriptor kept open serves again;
    // the kernel fills the buffer as far as the listing goes, less at most
    // one line that did not fit in its own page, so a read well short of
    // the buffer is the end (no second read, which walks the group again).
    std::vector<pid_t> pids;
    char buf[4096];
    long cur = 0;
    off_t at = 0;
    bool in_number = false;
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        at += n;
        const bool last = static_cast<size_t>(n) < sizeof buf - kLineRoom;
        for (ssize_t i = 0; i < n; ++i) {
            char c = buf[i];
            if (c >= '0' && c <= '9') {
                cur = cur * 10 + (c - '0');
                in_number = true;
            } else if (in_number) {
                pids.push_back(static_cast<pid_t>(cur));
                cur = 0;
                in_number = false;
            }
        }
        if (last)
            break;
    }
    if (in_number)
        pids.push_back(static_cast<pid_t>(cur));
    return pids;
}

Fd cgroup_procs_open(const std::string &dir) {
    return Fd(::open((dir + "/cgroup.procs").c_str(), O_RDONLY | O_CLOEXEC));
}

std::vector<pid_t> cgroup_pids(const std::string &dir) {
    Fd fd = cgroup_procs_open(dir);
    return fd ? cgroup_pids(fd.get()) : std::vector<pid_t>{};
}

int cgroup_populated(const std::string &dir) {
    // The audit asks this of every tree every few seconds: a descriptor of
    // its own (the watched one's pending event stays unread) and one read.
    Fd f = cgroup_events_open(dir);
    return f ? cgroup_events_read(f.get()) : -1;
}

Fd cgroup_events_open(const std::string &dir) {
    return Fd(::open((dir + "/cgroup.events").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

int cgroup_events_read(int fd) {
    char buf[256];
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0)
        return -1;
    buf[n] = '\0';
    const char *at = std::strstr(buf, "populated ");
    return at && (at[10] == '0' || at[10] == '1') ? at[10] - '0' : -1;
}

int cgroup_signal(const std::string &dir, bool has_kill, int sig) {
    if (sig == SIGKILL && has_kill) {
        int fd = ::open((dir + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            bool ok = ::write(fd, "1", 1) == 1;
            (void)::close(fd);
            if (ok)
                return 0;
        }
    }
    // Processes fork while they are signalled: read the members again until
    // no new pid shows up. A stopped process acts on no signal but SIGKILL
    // until it is continued. ESRCH means the process is gone already.
    const bool cont = sig != SIGKILL && sig != SIGCONT && sig != SIGSTOP;
    std::set<pid_t> done;
    int first_error = 0;
    for (int round = 0; round < 64; ++round) {
        bool fresh = false;
        for (pid_t p : cgroup_pids(dir)) {
            if (!done.insert(p).second)
                continue;
            fresh = true;
            if (kill(p, sig) < 0 && errno != ESRCH && first_error == 0)
                first_error = errno;
            if (cont)
                (void)kill(p, SIGCONT);
        }
        if (!fresh)
            break;
    }
    return first_error;
}

}  // namespace tqc::daemon
