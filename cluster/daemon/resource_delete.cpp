// SPDX-License-Identifier: GPL-2.0-or-later
// Deleting a resource: refused while anything of it runs or is under way;
// otherwise the daemon forgets everything it holds of the resource (its
// tags and their state files, its operations, flags and table entry) and
// the registry row goes behind it, so that a new resource of the same name
// starts from nothing.
#include <syslog.h>

#include <string>
#include <vector>

#include "daemon.h"
#include "error.h"
#include "state.h"
#include "tqds.h"

namespace tqc::daemon {

std::string Daemon::delete_refusal(const std::string &resource, const ResourceEntry &e) const {
    if (auto l = life_.find(resource); l != life_.end() && (l->second.running != Op::none || !l->second.waiting.empty())) {
        const Op op = l->second.running != Op::none ? l->second.running : l->second.waiting.front().kind;
        return "operation " + std::string(op_name(op)) + " of " + resource + " is under way: wait for it to end";
    }
    if (e.st.state != state_offline && e.st.state != state_faulted)
        return resource + " is " + e.st.state + ": take it offline first";
    for (const auto &[id, m] : methods_)
        if (m.resource == resource)
            return "a method of " + resource + " runs: wait for it to end";
    return {};
}

void Daemon::resource_delete(uint64_t conn, proto::Reader &r) {
    auto answer = [&](int code, std::string message) {
        send(conn, encode(proto::MethodReply{code, code == 0 ? 0 : -1, {}, std::move(message)}));
    };
    std::string resource = r.str();
    if (!r.done() || resource.empty())
        return answer(TQDS_EPROTO, {});
    if (ResourceEntry *known = table_.find(resource))
        known->stale = true;
    ResourceEntry *e = entry(resource);
    if (!e)
        return answer(TQDS_ENORESOURCE, "no resource " + resource);
    std::string why = delete_refusal(resource, *e);
    // Trees started by methods run by hand, out of any operation.
    std::string pids;
    for (auto &[name, t] : tags_)
        if (t->tag.resource == resource && tree_alive(*t))
            pids += (pids.empty() ? "" : ", ") + std::to_string(t->pid);
    if (why.empty() && !pids.empty())
        why = "processes of " + resource + " run under the process monitor (pid " + pids +
              "): take it offline first";
    if (!why.empty()) {
        say(LOG_NOTICE, resource, "delete refused: " + why);
        return answer(TQDS_EPERM, why);
    }
    const std::string by = peer_user(conn);
    say(LOG_NOTICE, resource, "deleted by " + by);
    story(resource, "operator", "deleted by " + by, {{"operation", "delete"}, {"user", by}});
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
    publish();
    if (writer_.failing())
        return answer(0, "the registry could not be written (" + writer_.last_error() + "): the deletion of " +
                             resource + " is kept and written when the registry takes it");
    answer(0, {});
}

}  // namespace tqc::daemon
