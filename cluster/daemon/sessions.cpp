// SPDX-License-Identifier: GPL-2.0-or-later
// Processes by session, for tracking trees where no cgroup holds them: one
// pass over /proc answers for every session asked about.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>

#include "base.h"

namespace tqc::daemon {

namespace {

// A zombie or a dead process is not alive (field 3 of /proc/<pid>/stat).
bool proc_live(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t c = s.rfind(')');
    return c != std::string::npos && c + 2 < s.size() && s[c + 2] != 'Z' && s[c + 2] != 'X';
}

}  // namespace

Sessions::Sessions(const std::vector<pid_t> &sids) {
    for (pid_t s : sids)
        if (s > 0)
            members_[s];
    if (members_.empty())
        return;
    DIR *d = opendir("/proc");
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        long p = strtol(e->d_name, &end, 10);
        if (p <= 0 || *end)
            continue;
        // getsid is one system call; only members get their state read.
        auto it = members_.find(getsid(static_cast<pid_t>(p)));
        if (it != members_.end() && proc_live(static_cast<pid_t>(p)))
            it->second.push_back(static_cast<pid_t>(p));
    }
    closedir(d);
}

const std::vector<pid_t> &Sessions::of(pid_t sid) const {
    static const std::vector<pid_t> none;
    auto it = members_.find(sid);
    return it == members_.end() ? none : it->second;
}

std::vector<pid_t> session_members(pid_t sid) { return Sessions({sid}).of(sid); }

void kill_session(pid_t sid) { kill_sessions({sid}); }

void kill_sessions(const std::vector<pid_t> &sids) {
    // Members fork while they are killed: read the sessions again until no
    // new pid shows up. One pass over /proc a round serves every session.
    std::set<pid_t> done;
    for (int round = 0; round < 64; ++round) {
        Sessions now(sids);
        bool fresh = false;
        for (pid_t sid : sids) {
            for (pid_t p : now.of(sid)) {
                if (!done.insert(p).second)
                    continue;
                fresh = true;
                if (kill(p, SIGKILL) < 0 && errno != ESRCH)
                    log("session %d: cannot kill pid %d", static_cast<int>(sid), static_cast<int>(p));
            }
        }
        if (!fresh)
            break;
    }
}

}  // namespace tqc::daemon
