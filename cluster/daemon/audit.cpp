// SPDX-License-Identifier: GPL-2.0-or-later
// The audit of the truth: every few seconds each resource's state is held
// against what the process monitor tracks of it (lifecycle::audit). A
// difference is logged once, with both sides; a failure among them (online
// with no broker or no fault monitor) goes to the recovery policy like a
// complete failure that a probe reported, so that it is never passed over.
// Processes of a resource recorded offline are told of, not stopped: a
// method program run by hand starts them so.
#include <poll.h>
#include <syslog.h>

#include <set>

#include "daemon.h"
#include "lifecycle/core.h"
#include "lifecycle_internal.h"
#include "tqds.h"

namespace tqc::daemon {

namespace {

constexpr int64_t kAuditMs = 5000;

}  // namespace

void Daemon::schedule_audit() {
    loop_.cancel(audit_timer_);
    audit_timer_ = loop_.after(kAuditMs, [this] {
        audit_timer_ = 0;
        audit_now();
        schedule_audit();
    });
}

void Daemon::audit_now() {
    // A death that no event has told of yet is handled first, as its event
    // would be: the process monitor restarts what it restarts.
    audit_pass_ = ++audit_passes_;
    // One poll of every watched descriptor for the whole pass. A tree whose
    // cgroup.events carries no change mark and whose started process has
    // not exited holds what its watch last read: nothing to read again.
    // Any other is read and checked, as its event would be.
    struct Polled {
        TagState *t;
        int events = -1, pidfd = -1;  // their places in fds
    };
    std::vector<Polled> tags;
    std::vector<pollfd> fds;  // only open descriptors: poll takes no more than the open-file limit
    for (const auto &[name, t] : tags_) {
        if (!t->stops.empty() || t->restart_pending)
            continue;
        Polled p{t.get()};
        if (t->events) {
            p.events = static_cast<int>(fds.size());
            fds.push_back({t->events.get(), POLLPRI, 0});
        }
        if (t->pidfd) {
            p.pidfd = static_cast<int>(fds.size());
            fds.push_back({t->pidfd.get(), POLLIN, 0});
        }
        tags.push_back(p);
    }
    if (!fds.empty() && ::poll(fds.data(), fds.size(), 0) < 0)
        for (pollfd &p : fds)
            p.revents = POLLPRI | POLLIN;  // cannot tell: read each
    std::vector<std::string> changed;
    for (const Polled &p : tags) {
        TagState &t = *p.t;
        const bool marked = p.events >= 0 && (fds[p.events].revents & (POLLPRI | POLLERR | POLLNVAL)) != 0;
        const bool exited = p.pidfd >= 0 && (fds[p.pidfd].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
        if (!t.cgroup.empty() && t.events) {
            // A read clears the mark, whose event then never comes: the
            // check below stands in for it.
            const bool read = marked || t.populated < 0;
            if (read)
                t.populated = cgroup_events_read(t.events.get());
            t.audit_pass = audit_pass_;
            t.audit_populated = t.populated == 1;
            if (!read && !exited)
                continue;
        }
        changed.push_back(t.name);
    }
    for (const auto &n : changed)
        check_tree(n);

    std::vector<lifecycle::AuditRow> rows;
    for (auto &[name, e] : table_.rows()) {
        if (e.type == kStorageType)
            continue;  // storage is what its mount points say
        // At rest with nothing of it tracked, a resource cannot differ: most
        // of a large registry is passed over so, without a look at its
        // operation or flags.
        if (const auto s = lifecycle::state_from(e.st.state);
            s && (*s == lifecycle::State::offline || *s == lifecycle::State::faulted)) {
            const auto [first, last] = tags_of(name);
            if (first == last)
                continue;
        }
        auto l = life_.find(name);
        const ResourceLife *life = l == life_.end() ? nullptr : &l->second;
        const bool busy = life && (life->running != Op::none || !life->waiting.empty());
        rows.push_back({name, life_of(name, &e, life), procs_of(name), busy});
    }
    audit_pass_ = 0;
    std::set<std::string> differ;
    for (const lifecycle::Difference &d : lifecycle::audit(rows)) {
        differ.insert(d.resource);
        ResourceLife &l = life_[d.resource];
        const std::string text = "recorded " + d.recorded + ", found: " + d.found;
        if (l.audit_logged == text)
            continue;  // told and handed over already
        l.audit_logged = text;
        say(LOG_WARNING, d.resource, "the state and what runs differ: " + text);
        pub_.story(d.resource, "audit", text, {{"recorded", d.recorded}, {"found", d.found}});
        if (!d.failure)
            continue;
        ResourceEntry *e = table_.find(d.resource);
        if (!e)
            continue;
        lifecycle::Event ev = lifecycle::event(lifecycle::Ev::report);
        ev.sum = kCompleteFailure;
        ev.pmf_restarts = pmf_restarts_within(d.resource, e->limits.retry_interval_s);
        const int64_t now = tqc::now_ms();
        const Decision dec = lifecycle::report_decision(life_of(d.resource), ev, e->limits, now);
        if (dec.action != Action::recover && dec.action != Action::fault) {
            say(LOG_NOTICE, d.resource, dec.reason);
            continue;
        }
        keep_state(d.resource, [&](ResourceState &s) {
            s.last_failure_at = now;
            s.last_failure_reason = d.found + "; " + dec.reason;
            s.partials = dec.history.partials;
            s.recoveries = dec.history.recoveries;
        });
        ++l.failures_total;
        LifecycleOp op;
        op.kind = dec.action == Action::recover ? Op::recovery : Op::fault;
        op.reason = d.found + "; " + dec.reason;
        submit(d.resource, std::move(op));
    }
    for (auto &[name, l] : life_)
        if (!differ.count(name))
            l.audit_logged.clear();
}

}  // namespace tqc::daemon
