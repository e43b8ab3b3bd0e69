// tqcluster resource create | set | show | delete | online | offline | restart
#include <iostream>
#include <map>

#include "commands.h"
#include "daemon_conn.h"
#include "error.h"
#include "proto.h"
#include "state.h"

namespace tqcli {
namespace {

struct ResourceArgs {
    std::string name, group, type;
    std::vector<std::string> set, unset;
    bool json = false;
    bool no_wait = false;
    std::optional<std::string> managed_by;  // --managed-by: pacemaker or none
};

// The stored form of --managed-by.
std::string managed_value(const std::string &v)
{
    if (v == "none")
        return "";
    if (!tqc::valid_managed_by(v) || v.empty())
        throw tqc::Error(TQDS_EINVAL, "--managed-by takes pacemaker or none, not '" + v + "'");
    return v;
}

void check_name(const std::string &what, const std::string &name)
{
    if (!tqc::valid_name(name))
        throw tqc::Error(TQDS_EINVAL, "invalid " + what + " name '" + name +
                                          "' (letters, digits, '_', '-', '.')");
}

const tqc::PropDecl &declared(const tqc::TypeDecl &type, const std::string &name)
{
    const tqc::PropDecl *d = type.find(name);
    if (!d)
        throw tqc::Error(TQDS_EPROPERTY, "type " + type.name + " has no property " + name);
    return *d;
}

// Name=Value items checked against the type: canonical values by name.
std::map<std::string, std::string> checked_values(const tqc::TypeDecl &type,
                                                  const std::vector<std::string> &items)
{
    std::map<std::string, std::string> out;
    for (const auto &item : items) {
        auto eq = item.find('=');
        if (eq == std::string::npos || eq == 0)
            throw tqc::Error(TQDS_EINVAL, "-p needs Name=Value, not '" + item + "'");
        std::string name = item.substr(0, eq);
        const tqc::PropDecl &d = declared(type, name);
        if (out.count(name))
            throw tqc::Error(TQDS_EINVAL, "property " + name + " given twice");
        out[name] = tqc::check_value(d, std::string_view(item).substr(eq + 1));
    }
    return out;
}

void create(const Options &opts, const ResourceArgs &a)
{
    check_name("resource", a.name);
    check_name("group", a.group);
    tqc::Registry reg(root_of(opts), tqc::Registry::Mode::read_write);
    reg.transaction([&] {
        tqc::Resource r;
        r.name = a.name;
        r.group = a.group;
        r.type = a.type;
        r.props = checked_values(reg.type(a.type), a.set);
        reg.add_resource(r);
        if (a.managed_by)
            tqc::StateStore(reg).set_managed_by(a.name, managed_value(*a.managed_by));
    });
    std::cout << "created resource " << a.name << "\n";
}

void set(const Options &opts, const ResourceArgs &a)
{
    if (a.set.empty() && a.unset.empty() && !a.managed_by)
        throw tqc::Error(TQDS_EINVAL,
                         "nothing to change: give -p Name=Value, --unset Name or --managed-by");
    tqc::Registry reg(root_of(opts), tqc::Registry::Mode::read_write);
    reg.transaction([&] {
        tqc::Resource r = reg.resource(a.name);
        tqc::TypeDecl type = reg.type(r.type);
        std::map<std::string, std::optional<std::string>> changes;
        for (auto &[name, value] : checked_values(type, a.set))
            changes[name] = value;
        for (const auto &name : a.unset) {
            declared(type, name);
            if (changes.count(name))
                throw tqc::Error(TQDS_EINVAL, "property " + name + " both set and unset");
            changes[name] = std::nullopt;
        }
        for (const auto &[name, value] : changes) {
            const tqc::PropDecl &d = declared(type, name);
            if (d.tunable == tqc::Tunable::at_creation)
                throw tqc::Error(TQDS_EPERM, "property " + name +
                                                 " can be set only when the resource is created");
            if (d.tunable == tqc::Tunable::when_offline && r.status == tqc::status_online)
                throw tqc::Error(TQDS_EPERM, "property " + name +
                                                 " cannot change while " + a.name + " is online");
            reg.set_property(a.name, name, value);
        }
        if (a.managed_by)
            tqc::StateStore(reg).set_managed_by(a.name, managed_value(*a.managed_by));
    });
    std::cout << "updated resource " << a.name << "\n";
}

std::string shown(const tqc::PropDecl &d, const std::string &value)
{
    return tqc::is_secret_name(d.name) ? "[pass]" : value;
}

void show(const Options &opts, const ResourceArgs &a)
{
    tqc::Registry reg(root_of(opts), tqc::Registry::Mode::read_only);
    tqc::Resource r = reg.resource(a.name);
    if (a.json) {
        std::cout << json_text(resource_json(reg, r)) << "\n";
        return;
    }
    tqc::TypeDecl type = reg.type(r.type);
    std::cout << "resource " << r.name << "\n  group: " << r.group << "\n  type: " << r.type
              << "\n  status: " << r.status << "\n  status message: " << r.status_message
              << "\n  properties:\n";
    for (const auto &d : type.props) {
        auto value = tqc::effective_value(d, r);
        std::cout << "    " << d.name;
        if (!value)
            std::cout << " (unset)\n";
        else
            std::cout << " = " << shown(d, *value)
                      << (r.props.count(d.name) ? "" : " (default)") << "\n";
    }
}

// Runs methods of a resource through the node daemon (started when none
// runs), printing their output as it comes; throws naming the method that
// failed.
// The daemon runs one operation (what) of a resource at a time; a request
// waits for the one running, or with no_wait is refused naming it. Returns
// the daemon's message for the operator (may be empty).
std::string run_methods(const Options &opts, const std::string &name, const std::string &what,
                        const std::vector<std::string> &methods, bool no_wait = false)
{
    std::string root = root_of(opts);
    {
        tqc::Registry reg(root, tqc::Registry::Mode::read_only);
        (void)reg.resource(name);  // a clear refusal for an unknown resource
    }
    tqc::proto::RunMethodReq q;
    q.resource = name;
    q.methods = methods;
    q.operation = what;
    q.flags = no_wait ? tqc::proto::kRunNoWait : 0;
    std::string payload;
    int rc = tqc::daemon_request(root, encode(q), payload, [](std::string_view out) {
        std::cout << out << std::flush;
    });
    std::string failed = what + " of " + name + " failed: ";
    if (rc != 0)
        throw tqc::Error(rc, failed + tqds_error_string(rc));
    tqc::proto::Reader r(payload);
    tqc::proto::MethodReply m;
    if (!decode(r, m))
        throw tqc::Error(TQDS_EPROTO, failed + tqds_error_string(TQDS_EPROTO));
    if (m.code == 0 && m.exit == 0)
        return m.message;
    if (m.code == TQDS_EEXIST)
        throw tqc::Error(m.code, what + " of " + name + " refused: " +
                                     (m.message.empty() ? "another operation is running" : m.message));
    if (!m.message.empty())
        throw tqc::Error(m.code ? m.code : TQDS_EFAILED, failed + m.message);
    if (m.method.empty())
        throw tqc::Error(m.code, failed + tqds_error_string(m.code));
    std::string how = m.code == TQDS_ETIMEDOUT ? "timed out and was killed"
                      : m.code == TQDS_EEXEC   ? "could not be executed"
                      : m.code == 0            ? "exited with status " + std::to_string(m.exit)
                                               : tqds_error_string(m.code);
    throw tqc::Error(m.code ? m.code : TQDS_EFAILED, failed + "method " + m.method + " " + how);
}

const std::vector<std::string> online_methods = {"validate", "start", "monitor_start"};
const std::vector<std::string> offline_methods = {"monitor_stop", "stop"};

}  // namespace

nlohmann::json resource_json(tqc::Registry &reg, const tqc::Resource &r)
{
    tqc::TypeDecl type = reg.type(r.type);
    nlohmann::json props = nlohmann::json::object();
    for (const auto &d : type.props) {
        auto value = tqc::effective_value(d, r);
        nlohmann::json &v = props[d.name];
        if (!value)
            v = nullptr;
        else if (tqc::is_secret_name(d.name))
            v = "[pass]";
        else if (d.kind == tqc::Kind::integer)
            v = tqc::parse_int(*value);
        else if (d.kind == tqc::Kind::boolean)
            v = *value == "TRUE";
        else if (d.kind == tqc::Kind::stringarray)
            v = tqc::split_list(*value);
        else
            v = *value;
    }
    nlohmann::json probe = nullptr;
    if (auto last = reg.last_fm_report(r.name))
        probe = {{"sum", last->sum},
                 {"elapsed_ms", last->elapsed_ms},
                 {"at", tqc::format_time_ms(last->at)}};
    return {{"name", r.name},
            {"group", r.group},
            {"type", r.type},
            {"status", r.status},
            {"status_message", r.status_message},
            {"status_at", tqc::format_time_ms(r.status_at)},
            {"properties", props},
            {"last_probe", probe}};
}

void register_resource(CLI::App &app, Options &opts)
{
    auto a = std::make_shared<ResourceArgs>();
    auto *res = app.add_subcommand("resource", "resources");
    res->require_subcommand(1);

    auto *create_cmd = res->add_subcommand("create", "create a resource");
    create_cmd->add_option("NAME", a->name)->required();
    create_cmd->add_option("-g,--group", a->group, "its group (created when new)")->required();
    create_cmd->add_option("-t,--type", a->type, "its resource type")->required();
    create_cmd->add_option("-p,--property", a->set, "Name=Value (lists comma-separated)")
        ->allow_extra_args(false);
    create_cmd->add_option("--managed-by", a->managed_by, "pacemaker: failures past local recovery go to Pacemaker");
    create_cmd->callback([&opts, a] { create(opts, *a); });

    auto *set_cmd = res->add_subcommand("set", "set or unset properties");
    set_cmd->add_option("NAME", a->name)->required();
    set_cmd->add_option("-p,--property", a->set, "Name=Value; Name= is the empty text")
        ->allow_extra_args(false);
    set_cmd->add_option("--unset", a->unset, "Name: back to the type's default")
        ->allow_extra_args(false);
    set_cmd->add_option("--managed-by", a->managed_by, "pacemaker or none");
    set_cmd->callback([&opts, a] { set(opts, *a); });

    auto *show_cmd = res->add_subcommand("show", "show a resource");
    show_cmd->add_option("NAME", a->name)->required();
    show_cmd->add_flag("--json", a->json, "as JSON");
    show_cmd->callback([&opts, a] { show(opts, *a); });

    auto *delete_cmd = res->add_subcommand("delete", "delete a resource");
    delete_cmd->add_option("NAME", a->name)->required();
    delete_cmd->callback([&opts, a] {
        tqc::Registry reg(root_of(opts), tqc::Registry::Mode::read_write);
        reg.remove_resource(a->name);
        std::cout << "deleted resource " << a->name << "\n";
    });

    auto say = [](const std::string &message) {
        if (!message.empty())
            std::cout << message << "\n";
    };
    const char *no_wait_help = "refuse rather than wait when another operation of it runs";

    auto *online = res->add_subcommand("online", "bring a resource online: validate, start, monitor start");
    online->add_option("NAME", a->name)->required();
    online->add_flag("--no-wait", a->no_wait, no_wait_help);
    online->callback([&opts, a, say] {
        say(run_methods(opts, a->name, "online", online_methods, a->no_wait));
        std::cout << "resource " << a->name << " is online\n";
    });

    auto *offline = res->add_subcommand("offline", "take a resource offline: monitor stop, stop");
    offline->add_option("NAME", a->name)->required();
    offline->add_flag("--no-wait", a->no_wait, no_wait_help);
    offline->callback([&opts, a, say] {
        say(run_methods(opts, a->name, "offline", offline_methods, a->no_wait));
        std::cout << "resource " << a->name << " is offline\n";
    });

    auto *restart = res->add_subcommand("restart", "take a resource offline, then online");
    restart->add_option("NAME", a->name)->required();
    restart->add_flag("--no-wait", a->no_wait, no_wait_help);
    restart->callback([&opts, a, say] {
        std::vector<std::string> all = offline_methods;
        all.insert(all.end(), online_methods.begin(), online_methods.end());
        say(run_methods(opts, a->name, "restart", all, a->no_wait));
        std::cout << "resource " << a->name << " restarted\n";
    });

    auto *clear = res->add_subcommand(
        "clear", "reset a resource's failure history and counters; a faulted one becomes offline");
    clear->add_option("NAME", a->name)->required();
    clear->add_flag("--no-wait", a->no_wait, no_wait_help);
    clear->callback([&opts, a, say] { say(run_methods(opts, a->name, "clear", {}, a->no_wait)); });
}

}  // namespace tqcli
