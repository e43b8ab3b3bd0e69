// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon's cgroups under a service manager that delegated the unit's
// cgroup to it (TQCLUSTER_CGROUP=delegate, set by tqclusterd.service with
// Delegate=yes). Everything stays inside the unit's own subtree:
//   <unit>/daemon     the daemon itself, a leaf
//   <unit>/resources  one group per tag
// A group may hold processes or child groups, not both, once controllers
// are enabled below it; so the daemon leaves the unit's top group, which the
// service manager puts each new daemon into.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "base.h"

namespace tqc::daemon {

namespace {

// This process's group in the unified hierarchy ("0::<path>").
std::string own_cgroup() {
    std::ifstream f("/proc/self/cgroup");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("0::", 0) == 0)
            return line.substr(3);
    return {};
}

bool make_dir(const std::string &d) {
    return ::mkdir(d.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace

Cgroups cgroups_open_delegated(const std::string &mount) {
    Cgroups cg;
    std::string own = own_cgroup();
    // A daemon started again from its leaf (not by the service manager).
    if (constexpr std::string_view leaf = "/daemon"; own.ends_with(leaf))
        own.resize(own.size() - leaf.size());
    // The root group is never a service's delegated group.
    if (own.empty() || own[0] != '/' || own == "/") {
        log("not in a delegated cgroup of its own");
        return cg;
    }
    std::string unit = mount + own;
    std::string self = unit + "/daemon", base = unit + "/resources";
    if (!make_dir(self) || !make_dir(base)) {
        log("cannot create groups in the delegated %s: %s", unit.c_str(), strerror(errno));
        return cg;
    }
    {
        std::ofstream procs(self + "/cgroup.procs");
        procs << getpid() << '\n';
        procs.flush();
        if (!procs) {
            log("cannot move into %s", self.c_str());
            return cg;
        }
    }
    if (access((base + "/cgroup.procs").c_str(), W_OK) != 0)
        return cg;
    cg.base = base;
    cg.has_kill = access((base + "/cgroup.kill").c_str(), W_OK) == 0;
    return cg;
}

}  // namespace tqc::daemon
