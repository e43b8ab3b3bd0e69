// SPDX-License-Identifier: GPL-2.0-or-later
// tqcluster resource unmanage|manage|enable|disable NAME: the operator's
// flags of a resource, kept by the node daemon (resource_flags.h), and
// their place in `tqcluster status`.
#include <iostream>
#include <map>
#include <memory>

#include "commands.h"
#include "daemon_conn.h"
#include "error.h"
#include "proto.h"
#include "resource_flags.h"
#include "state.h"
#include "tqds.h"

namespace tqcli {

namespace {

// Pacemaker's own command for the same change: a resource it manages is
// taken out of its hands there, or its monitor and stop see a broker that
// nothing here will restart or stop.
std::string pacemaker_command(const std::string &name, const std::string &what)
{
    const bool off = what == "unmanage";
    return "crm_resource --resource " + name + " --meta --set-parameter is-managed --parameter-value " +
           (off ? "false" : "true") + " (pcs resource " + what + " " + name + ", crm resource " + what + " " +
           name + ")";
}

void set_flag(const Options &opts, const std::string &name, const std::string &what, bool force)
{
    if (!tqc::valid_name(name))
        throw tqc::Error(TQDS_EINVAL, "invalid resource name '" + name + "'");
    std::string root = root_of(opts);
    {
        tqc::Registry reg(root, tqc::Registry::Mode::read_only);
        (void)reg.resource(name);  // a clear refusal for an unknown one
        if ((what == "unmanage" || what == "manage") && !force &&
            tqc::StateStore(reg).managed_by(name) == "pacemaker")
            throw tqc::Error(TQDS_EINVAL, "resource " + name + " is managed by Pacemaker; " + what +
                                              " it there: " + pacemaker_command(name, what) +
                                              "; --force changes this node only");
    }
    int rc = tqc::daemon_call(root, tqc::proto::Writer(tqc::proto::Msg::ResourceFlag).str(name).str(what).frame());
    if (rc != 0)
        throw tqc::Error(rc, "cannot " + what + " " + name + ": " + tqds_error_string(rc));
}

}  // namespace

void register_maintenance(CLI::App &app, Options &opts)
{
    CLI::App *res = app.get_subcommand("resource");
    struct Entry {
        const char *name, *help, *done;
    };
    static constexpr Entry entries[] = {
        {"unmanage", "leave a resource as it is for maintenance: no recovery, no restart, no stop; probes go on",
         "is unmanaged: nothing automatic happens to it; its probes are still shown"},
        {"manage", "end maintenance: the next probe decides again", "is managed again"},
        {"enable", "bring a resource online when the node daemon starts after a boot",
         "is enabled: it comes online after a boot"},
        {"disable", "do not bring a resource online after a boot", "is disabled: it stays offline after a boot"},
    };
    for (const Entry &e : entries) {
        auto name = std::make_shared<std::string>();
        auto force = std::make_shared<bool>(false);
        auto *cmd = res->add_subcommand(e.name, e.help);
        cmd->add_option("NAME", *name)->required();
        if (std::string_view(e.name) == "unmanage" || std::string_view(e.name) == "manage")
            cmd->add_flag("--force", *force, "also for a resource that Pacemaker manages (this node only)");
        cmd->callback([&opts, name, force, e] {
            set_flag(opts, *name, e.name, *force);
            std::cout << "resource " << *name << " " << e.done << "\n";
        });
    }
    add_status_extension([](tqc::Registry &reg) -> StatusRowExtension {
        auto flags = std::make_shared<std::map<std::string, tqc::ResourceFlags>>(tqc::load_all_flags(reg));
        return [flags](const tqc::Resource &r, StatusRow &row, nlohmann::json &obj, std::string &line) {
            auto it = flags->find(r.name);
            tqc::ResourceFlags f = it == flags->end() ? tqc::ResourceFlags{} : it->second;
            f.unmanaged = row.held_unmanaged.value_or(f.unmanaged);
            f.enabled = row.held_enabled.value_or(f.enabled);
            // STATE says "unmanaged"; "unmanaged" in JSON comes from the row.
            row.unmanaged = f.unmanaged;
            obj["enabled"] = f.enabled;
            if (f.enabled)
                line += std::string(line.empty() ? "" : "; ") + "enabled: online after a boot";
        };
    });
}

}  // namespace tqcli
