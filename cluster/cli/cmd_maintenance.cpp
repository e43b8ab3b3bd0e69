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
#include "tqds.h"

namespace tqcli {

namespace {

void set_flag(const Options &opts, const std::string &name, const std::string &what)
{
    if (!tqc::valid_name(name))
        throw tqc::Error(TQDS_EINVAL, "invalid resource name '" + name + "'");
    std::string root = root_of(opts);
    {
        tqc::Registry reg(root, tqc::Registry::Mode::read_only);
        (void)reg.resource(name);  // a clear refusal for an unknown one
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
        auto *cmd = res->add_subcommand(e.name, e.help);
        cmd->add_option("NAME", *name)->required();
        cmd->callback([&opts, name, e] {
            set_flag(opts, *name, e.name);
            std::cout << "resource " << *name << " " << e.done << "\n";
        });
    }
    add_status_extension([](tqc::Registry &reg) -> StatusRowExtension {
        auto flags = std::make_shared<std::map<std::string, tqc::ResourceFlags>>(tqc::load_all_flags(reg));
        return [flags](const tqc::Resource &r, StatusRow &row, nlohmann::json &obj, std::string &line) {
            auto it = flags->find(r.name);
            tqc::ResourceFlags f = it == flags->end() ? tqc::ResourceFlags{} : it->second;
            // STATE says "unmanaged"; "unmanaged" in JSON comes from the row.
            row.unmanaged = f.unmanaged;
            obj["enabled"] = f.enabled;
            if (f.enabled)
                line += std::string(line.empty() ? "" : "; ") + "enabled: online after a boot";
        };
    });
}

}  // namespace tqcli
