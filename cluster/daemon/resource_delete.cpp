// SPDX-License-Identifier: GPL-2.0-or-later
// Deleting a resource: refused while anything of it runs or is under way;
// otherwise the daemon forgets everything it holds of the resource (its
// tags and their state files, its operations, flags and table entry) and
// the registry row goes behind it, so that a new resource of the same name
// starts from nothing.
#include <syslog.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon.h"
#include "error.h"
#include "lifecycle/core.h"
#include "state.h"
#include "tqds.h"

namespace tqc::daemon {

void Daemon::resource_delete(uint64_t conn, proto::Reader &r) {
    auto answer = [&](int code, std::string message) {
        server_.send(conn, encode(proto::MethodReply{code, code == 0 ? 0 : -1, {}, std::move(message)}));
    };
    std::string resource = r.str();
    if (!r.done() || resource.empty())
        return answer(TQDS_EPROTO, {});
    if (ResourceEntry *known = table_.find(resource))
        known->stale = true;
    ResourceEntry *e = entry(resource);
    if (!e)
        return answer(TQDS_ENORESOURCE, "no resource " + resource);
    const bool method_runs = runner_.runs(resource);
    const lifecycle::Procs procs = procs_of(resource);
    std::string why = lifecycle::delete_refused_by(resource, life_of(resource), procs, method_runs);
    if (!why.empty()) {
        // Trees started by methods run by hand, out of any operation: which.
        std::string pids;
        for (auto &[name, t] : tags_)
            if (t->tag.resource == resource && tree_alive(*t))
                pids += (pids.empty() ? "" : ", ") + std::to_string(t->pid);
        if (!pids.empty())
            why += " (pid " + pids + ")";
        say(LOG_NOTICE, resource, "delete refused: " + why);
        return answer(TQDS_EPERM, why);
    }
    const std::string by = peer_user(conn);
    say(LOG_NOTICE, resource, "deleted by " + by);
    pub_.story(resource, "operator", "deleted by " + by, {{"operation", "delete"}, {"user", by}});
    std::vector<std::string> names;
    for (const auto &[name, t] : tags_)
        if (t->tag.resource == resource)
            names.push_back(name);
    for (const auto &n : names)
        drop(n);
    svc_restarts_.erase(resource);
    life_.erase(resource);
    flags_.erase(resource);
    table_.forget(resource);
    deleting_.insert(resource);
    writer_.remove(resource);
    pub_.publish();
    if (writer_.failing())
        return answer(0, "the registry could not be written (" + writer_.last_error() + "): the deletion of " +
                             resource + " is kept and written when the registry takes it");
    answer(0, {});
}

}  // namespace tqc::daemon
