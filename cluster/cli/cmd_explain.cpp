// SPDX-License-Identifier: GPL-2.0-or-later
// tqcluster explain NAME: why the resource is in its state and what the
// framework will do next, on one screen (explain.h).
#include <iostream>

#include "commands.h"
#include "status_source.h"
#include "error.h"
#include "proto.h"
#include "resource_flags.h"
#include "state.h"
#include "story.h"
#include "tqds.h"

namespace tqcli {

namespace {

// Gathers what the registry, the state store and the node daemon hold on one resource into an
// ExplainSnapshot, and prints the text explain_text makes of it. The command's callback opens the
// registry read-only and calls explain_snapshot, which does its registry reads inside one
// reg.snapshot call and then asks the daemon for restarts. The helpers turn an undeclared property
// into a fallback or an empty list, and a failed daemon request into -1.
int int_value(const tqc::TypeDecl &type, const tqc::Resource &r, const char *name, int fallback)
{
    const tqc::PropDecl *d = type.find(name);
    if (!d)
        return fallback;
    auto v = tqc::effective_value(*d, r);
    try {
        // stoi stops at the first character that is not a digit, so "12x" gives 12; text with no
        // leading number, or one too big for int, throws and ends in the fallback.
        return v ? std::stoi(*v) : fallback;
    } catch (const std::exception &) {
        return fallback;
    }
}

std::vector<std::string> list_value(const tqc::TypeDecl &type, const tqc::Resource &r, const char *name)
{
    const tqc::PropDecl *d = type.find(name);
    if (!d)
        return {};
    return tqc::split_list(tqc::effective_value(*d, r).value_or(""));
}

}  // namespace

tqc::ExplainSnapshot explain_snapshot(tqc::Registry &reg, const std::string &root, const std::string &name)
{
    tqc::ExplainSnapshot s;
    reg.snapshot([&] {
        tqc::Resource r = reg.resource(name);
        tqc::TypeDecl type = reg.type(r.type);
        tqc::ResourceState st = tqc::StateStore(reg).get(name);
        tqc::ResourceFlags f = tqc::load_flags(reg, name);
        s.resource = name;
        s.group = r.group;
        s.type = r.type;
        s.state = st.state;
        s.state_since = st.changed_at;
        s.operation = st.operation;
        s.status_message = r.status_message;
        s.managed_by = st.managed_by;
        s.unmanaged = f.unmanaged;
        s.enabled = f.enabled;
        s.last_failure_at = st.last_failure_at;
        s.last_failure_reason = st.last_failure_reason;
        s.history = {st.partials, st.recoveries};
        s.limits = {int_value(type, r, "Retry_count", 2), int_value(type, r, "Retry_interval", 370)};
        if (auto rep = reg.last_fm_report(name)) {
            s.has_report = true;
            s.report_sum = rep->sum;
            s.report_elapsed_ms = rep->elapsed_ms;
            s.report_at = rep->at;
        }
        // Every host with every port, as the fault monitor probes them.
        for (const auto &host : list_value(type, r, "Network_resources_used"))
            for (const auto &port : list_value(type, r, "Port_list"))
                s.addresses.push_back(host + ":" + port.substr(0, port.find('/')));
    });
    // While a daemon runs, the inputs are its own: its state, its flags and
    // the process-monitor restarts as it counts them for its decisions.
    DaemonSnapshot d = daemon_snapshot(root, name);
    if (auto it = d.resources.find(name); it != d.resources.end()) {
        const tqc::proto::ResourceSnapshot &held = it->second;
        s.state = held.state;
        s.operation = held.operation;
        s.state_since = held.changed_at;
        if (held.pmf_restarts >= 0)
            s.pmf_restarts = held.pmf_restarts;
        if (held.unmanaged >= 0)
            s.unmanaged = held.unmanaged != 0;
        if (held.enabled >= 0)
            s.enabled = held.enabled != 0;
    }
    if (s.pmf_restarts < 0 && d.tags) {
        // An older daemon: its service tag's restarts within its interval.
        s.pmf_restarts = 0;
        for (const auto &t : *d.tags)
            if (t.tag.resource == name && t.tag.kind == TQDS_PMF_SVC)
                s.pmf_restarts += t.restarts;
    }
    s.now = tqc::now_ms();
    return s;
}

void register_explain(CLI::App &app, Options &opts)
{
    // Shared with the callback, which runs at parse time, after this function has returned.
    auto name = std::make_shared<std::string>();
    auto *cmd = app.add_subcommand("explain", "why a resource is in its state and what happens next");
    cmd->add_option("NAME", *name)->required();
    cmd->callback([&opts, name] {
        std::string root = root_of(opts);
        tqc::Registry reg(root, tqc::Registry::Mode::read_only);
        std::cout << tqc::explain_text(explain_snapshot(reg, root, *name));
    });
}

}  // namespace tqcli
