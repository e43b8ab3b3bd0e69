// SPDX-License-Identifier: GPL-2.0-or-later
// The operator's maintenance and start-after-boot flags of resources, who
// asked for a change and why a state changes, and the methods' status
// messages.
#include <pwd.h>
#include <syslog.h>

#include <algorithm>
#include <functional>
#include <set>

#include "daemon.h"
#include "error.h"
#include "state.h"
#include "tqds.h"

namespace tqc::daemon {

void Daemon::load_flags() {
    try {
        flags_ = load_all_flags(kept_registry());
    } catch (const std::exception &e) {
        // No registry yet: every resource is managed and not enabled.
        writer_.drop_connection();
        // A throw comes before the assignment, so flags_ would still hold what an earlier load had
        // put there.
        flags_.clear();
    }
}

// The most specific text wins: the operation's own reason, then who asked for it, then the daemon.
// The online that start_enabled_after_boot() submits sets no reason, so its text ends in "by the
// boot (enabled)".
std::string Daemon::state_reason(const std::string &resource) {
    auto it = life_.find(resource);
    if (it == life_.end() || it->second.running == Op::none)
        return "found so by the daemon";
    const LifecycleOp &op = it->second.current;
    const std::string kind(op_name(op.kind));
    if (!op.reason.empty())
        return kind + ": " + op.reason;
    if (!op.by.empty())
        return kind + " by " + op.by;
    return kind + " by the daemon";
}

// Looks up with find() so that asking adds no entry; a resource without one counts as managed.
bool Daemon::unmanaged(const std::string &resource) const {
    auto it = flags_.find(resource);
    return it != flags_.end() && it->second.unmanaged;
}

std::string Daemon::peer_user(uint64_t conn) const {
    std::optional<Server::Peer> peer = server_.peer(conn);
    if (!peer)
        return "a client gone";
    uid_t uid = peer->uid;
    std::string name = "uid " + std::to_string(uid);
    passwd pw{}, *found = nullptr;
    char buf[1024];
    // Falls back to the bare "uid 0" form when the lookup fails, finds nobody or needs more than
    // the buffer holds; otherwise the text is like "root (uid 0)". The entry's strings lie in buf,
    // so the name is copied before returning.
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found)
        name = std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    return name;
}

void Daemon::resource_flag(uint64_t conn, proto::Reader &r) {
    std::string resource = r.str();
    std::string what = r.str();
    if (!r.done() || resource.empty())
        return server_.send(conn, proto::reply(TQDS_EPROTO));
    // Creates a default entry for a name not seen before, ahead of the check that the resource
    // exists. f is a working copy: flags_ keeps the old values until the request has passed its
    // checks.
    ResourceFlags f = flags_[resource];
    ResourceFlags before = f;
    if (what == "unmanage")
        f.unmanaged = true;
    else if (what == "manage")
        f.unmanaged = false;
    else if (what == "enable")
        f.enabled = true;
    else if (what == "disable")
        f.enabled = false;
    else
        return server_.send(conn, proto::reply(TQDS_EINVAL));
    if (!entry(resource)) {
        // Takes out the default entry that the lookup above may have made. An entry with a flag
        // set is left as it was.
        if (before == ResourceFlags{})
            flags_.erase(resource);
        return server_.send(conn, proto::reply(TQDS_ENORESOURCE));
    }
    // Memory decides at once; the registry gets the flags behind it, in
    // order with the state, when it takes them.
    flags_[resource] = f;
    writer_.flags(resource, f);
    // A difference the audit found while it was unmanaged is handed to the
    // recovery policy again.
    if (before.unmanaged && !f.unmanaged)
        life_[resource].audit_logged.clear();
    std::string by = peer_user(conn);
    std::string text = what + " by " + by;
    if (what == "unmanage")
        text += before.unmanaged ? " (already unmanaged)"
                                 : ": no recovery, no restart of its service, no stop; probes go on";
    else if (what == "manage")
        text += before.unmanaged ? ": the next probe decides again" : " (already managed)";
    pub_.story(resource, "operator", text, {{"operation", what}, {"user", by}});
    say(LOG_NOTICE, resource, text);
    pub_.publish();
    // Success means that the daemon's memory has taken the change. While the writer is failing,
    // the flags may still be queued at this point.
    server_.send(conn, proto::reply(0));
}

void Daemon::resource_status(uint64_t conn, proto::Reader &r) {
    std::string resource = r.str(), group = r.str();
    int32_t status = r.i32();
    std::string message = r.str();
    if (!r.done() || resource.empty())
        return server_.send(conn, proto::reply(TQDS_EPROTO));
    ResourceEntry *e = entry(resource);
    // A wrong group gets the same answer as an unknown resource, so a caller must name the group
    // the resource is really in.
    if (!e || e->group != group)
        return server_.send(conn, proto::reply(TQDS_ENORESOURCE));
    writer_.status(resource, status, message);
    server_.send(conn, proto::reply(0));
}

// Works from flags_ in memory, so load_flags() has to run first. Everything is read and ordered
// before the first submit: an error on the way returns with nothing started.
void Daemon::start_enabled_after_boot() {
    // Enabled and not Pacemaker's, in dependency order: what a resource
    // depends on comes first (storage has no dependencies of its own, so it
    // leads), ties by name.
    std::vector<std::string> order;
    try {
        Registry &reg = kept_registry();
        std::map<std::string, std::vector<std::string>> deps;
        std::set<std::string> wanted;
        StateStore store(reg);
        for (const auto &res : reg.resources()) {
            auto it = flags_.find(res.name);
            if (it == flags_.end() || !it->second.enabled)
                continue;
            if (it->second.unmanaged) {
                // Nothing automatic until manage, a boot included.
                log_event(cfg_.root, LOG_NOTICE, res.name, "%s",
                          "enabled, but unmanaged: not brought online after the boot");
                continue;
            }
            if (store.get(res.name).managed_by == "pacemaker") {
                say(LOG_NOTICE, res.name, "enabled, but managed by Pacemaker: not brought online after the boot");
                continue;
            }
            wanted.insert(res.name);
            TypeDecl type = reg.type(res.type);
            if (const PropDecl *d = type.find("Resource_dependencies"))
                deps[res.name] = split_list(effective_value(*d, res).value_or(""));
        }
        std::set<std::string> done, visiting;
        // Depth first, appending a resource after what it depends on. If app needs db and db needs
        // disk, visit("app") goes down to disk and the order becomes disk, db, app; the later
        // visits to db and disk find them done.
        std::function<void(const std::string &)> visit = [&](const std::string &n) {
            // The visiting set ends a cycle: with a and b depending on each other, visit("a")
            // enters b, b's call for a returns here, and the order is b, a. Without it the
            // recursion would not end.
            if (done.count(n) || visiting.count(n))
                return;
            visiting.insert(n);
            // Dependencies outside wanted are skipped, and nothing is followed through them: if
            // app needs mid, which is not enabled, and mid needs disk, app and disk are ordered by
            // name alone. The recursion may insert into deps while this loop walks one of its
            // lists; std::map keeps references to its other elements valid.
            for (const auto &d : deps[n])
                if (wanted.count(d))
                    visit(d);
            visiting.erase(n);
            done.insert(n);
            order.push_back(n);
        };
        // wanted is a sorted set, so resources with no dependency between them come out by name,
        // the same way at each boot.
        for (const auto &n : wanted)
            visit(n);
    } catch (const std::exception &e) {
        writer_.drop_connection();
        log("cannot read the enabled resources: %s", e.what());
        return;
    }
    // Submits in dependency order without looking here at how one start ends before asking for the
    // next.
    for (const auto &name : order) {
        say(LOG_NOTICE, name, "enabled: brought online after the boot");
        pub_.story(name, "operator", "online after the boot (enabled)", {{"operation", "online"}, {"user", "boot"}});
        LifecycleOp op;
        op.kind = Op::online;
        op.by = "the boot (enabled)";
        op.q = proto::RunMethodReq{name, lifecycle::methods_of(Op::online), 0, {}, 0, "online"};
        submit(name, std::move(op));
    }
}

}  // namespace tqc::daemon
