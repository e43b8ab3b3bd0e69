// SPDX-License-Identifier: GPL-2.0-or-later
// tqcluster resource create | set | show | delete | online | offline | restart
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>

#include "commands.h"
#include "daemon_conn.h"
#include "error.h"
#include "log_follow.h"
#include "proto.h"
#include "registry.h"
#include "state.h"
#include "run_display.h"

namespace tqcli {
namespace {

struct ResourceArgs {
    std::string name, group, type;
    std::vector<std::string> set, unset;
    bool json = false;
    bool no_wait = false;
    std::optional<std::string> managed_by;  // --managed-by: pacemaker or none
    bool dry_run = false;  // create, set: validate only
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

// Resource_dependencies names resources of the registry, never the
// resource itself: refused here, in plain words, before a method runs.
void check_dependencies(tqc::Registry &reg, const std::string &name, const std::optional<std::string> &deps)
{
    if (!deps)
        return;
    for (const std::string &dep : tqc::split_list(*deps)) {
        if (dep == name)
            throw tqc::Error(TQDS_EINVAL, "property Resource_dependencies: " + name + " cannot depend on itself");
        if (!reg.find_resource(dep))
            throw tqc::Error(TQDS_ENORESOURCE, "property Resource_dependencies: no resource " + dep);
    }
}

std::optional<std::string> dependencies_in(const std::map<std::string, std::string> &values)
{
    auto it = values.find("Resource_dependencies");
    return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// Asks the node daemon (started when none runs) to run methods of a
// resource, passing their output to on_output as it comes; the daemon's
// answer, or a throw when the daemon cannot be asked (failed, then what
// went wrong; or, when given, unreached for a daemon that could not be
// reached or went away before it answered).
tqc::proto::MethodReply request_methods(
    const std::string &root, const tqc::proto::RunMethodReq &q, const std::string &failed,
    const std::function<void(std::string_view)> &on_output,
    const std::function<void(const std::string &, int)> &on_progress = {},
    const std::string &unreached = {})
{
    std::string payload, why;
    int rc = tqc::daemon_request(root, encode(q), payload, on_output, true, on_progress, &why);
    if (rc == TQDS_EDAEMON && !unreached.empty())
        throw tqc::Error(rc, unreached + (why.empty() ? "" : " (" + why + ")"));
    if (rc != 0)
        throw tqc::Error(rc, failed + tqds_error_string(rc) + (why.empty() ? "" : ": " + why));
    tqc::proto::Reader r(payload);
    tqc::proto::MethodReply m;
    if (!decode(r, m))
        throw tqc::Error(TQDS_EPROTO, failed + tqds_error_string(TQDS_EPROTO));
    return m;
}

// Throws for a run that did not succeed, naming the method that failed.
void check_reply(const tqc::proto::MethodReply &m, const std::string &failed,
                 const std::string &refused)
{
    if (m.code == 0 && m.exit == 0)
        return;
    if (m.code == TQDS_EEXIST)
        throw tqc::Error(m.code, refused + (m.message.empty() ? "another operation is running"
                                                              : m.message));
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

// Runs the type's validate method with the proposed values; what it writes
// goes to standard error (its reasons for a refusal). Throws when it does
// not exit 0. group and type are given for a resource not yet created.
// A type without a validate method accepts every value its declarations
// allow; no node daemon is needed to find that out.
bool has_validate(const tqc::TypeDecl &type) { return type.methods.count("validate") > 0; }

// The validate program's name as it stands in the framework log's context.
std::string validate_program(const tqc::TypeDecl &type)
{
    const std::string &program = type.methods.at("validate");
    return program.substr(program.rfind('/') + 1);
}

// The message of each error line (with errors) and warning line that
// program logged for resource among the framework log lines that arrived
// since log was last read, in order, a warning's marked "warning: "; those
// already in printed (what the method wrote itself) are left out.
std::vector<std::string> logged_reasons(LogFollower &log, const std::string &resource,
                                        const std::string &program, const std::string &printed,
                                        bool errors)
{
    std::vector<std::string> out;
    log.read_lines([&](std::string &&line) {
        if (log_line_resource(line) != resource || log_line_method(line) != program)
            return;
        // "<time> <priority> [<context>] <message>"
        size_t p = line.find(' ');
        if (p == std::string::npos)
            return;
        bool warning = line.compare(p + 1, 8, "warning ") == 0;
        if (!warning && !(errors && line.compare(p + 1, 4, "err ") == 0))
            return;
        size_t m = line.find("] ", p);
        if (m == std::string::npos)
            return;
        std::string message = line.substr(m + 2);
        // The method's own copies are not always whole lines: a part of
        // the text counts.
        if (printed.find(message) == std::string::npos)
            out.push_back((warning ? "warning: " : "") + std::move(message));
    });
    return out;
}

void validate_proposal(const std::string &root, const std::string &name,
                       const std::string &program, int mode,
                       const std::map<std::string, std::string> &values,
                       const std::string &group = {}, const std::string &type = {})
{
    tqc::proto::RunMethodReq q;
    q.resource = name;
    q.operation = "validate";
    q.validate = mode;
    for (const auto &[k, v] : values)
        q.values.push_back(k + "=" + v);
    q.group = group;
    q.type = type;
    std::string failed = "validation of " + name + " refused the values, nothing changed: ";
    // The method prints only some of its reasons; the rest (the password
    // file's, for one) it logs. The log is read from here on, so only the
    // lines of this run count: a resource runs one operation at a time.
    LogFollower log(tqc::log_file(root));
    log.skip_existing();
    std::string printed;
    // No answer is no refusal: the values were not judged.
    auto m = request_methods(
        root, q, "the values of " + name + " could not be validated, nothing changed: ",
        [&](std::string_view out) {
            std::cerr << out << std::flush;
            printed += out;
        },
        {}, "the node daemon could not be reached; nothing changed");
    // A refusal's reasons; the warnings (a password file others may read)
    // also of values that pass.
    std::vector<std::string> reasons = logged_reasons(log, name, program, printed, m.code != 0 || m.exit != 0);
    if (!reasons.empty() && !printed.empty() && printed.back() != '\n')
        std::cerr << "\n";
    for (const std::string &reason : reasons)
        std::cerr << program << ": " << reason << "\n";
    check_reply(m, failed, failed);
}

void create(const Options &opts, const ResourceArgs &a)
{
    check_name("resource", a.name);
    check_name("group", a.group);
    std::string root = root_of(opts);
    std::map<std::string, std::string> values;
    bool validates = false;
    std::string validator;
    {
        tqc::Registry reg(root, tqc::Registry::Mode::read_only);
        tqc::TypeDecl type = reg.type(a.type);
        values = checked_values(type, a.set);
        if (reg.find_resource(a.name))
            throw tqc::Error(TQDS_EEXIST, "resource " + a.name + " already exists");
        check_dependencies(reg, a.name, dependencies_in(values));
        validates = has_validate(type);
        if (validates)
            validator = validate_program(type);
    }
    if (validates)
        validate_proposal(root, a.name, validator, tqc::proto::kValidateCreate, values, a.group,
                          a.type);
    if (a.dry_run) {
        std::cout << "resource " << a.name << " would be created: the values are valid\n";
        return;
    }
    tqc::Registry reg(root, tqc::Registry::Mode::read_write);
    reg.transaction([&] {
        tqc::Resource r;
        r.name = a.name;
        r.group = a.group;
        r.type = a.type;
        // Checked again in the transaction: the type may have changed since.
        r.props = checked_values(reg.type(a.type), a.set);
        check_dependencies(reg, a.name, dependencies_in(r.props));
        reg.add_resource(r);
        if (a.managed_by)
            tqc::StateStore(reg).set_managed_by(a.name, managed_value(*a.managed_by));
    });
    std::cout << "created resource " << a.name << "\n";
}

using Changes = std::map<std::string, std::optional<std::string>>;

// The changes of a set against the stored resource in its lifecycle state,
// refused when a property may not change now (a value given as it is
// stored is no change and always accepted): one that may change only
// offline is refused while the resource is in any other state than offline
// or faulted, or its status says online (its methods were run by hand).
Changes planned_changes(const tqc::TypeDecl &type, const tqc::Resource &r,
                        const std::string &state, const ResourceArgs &a)
{
    Changes changes;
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
        // A value that stays what it is (set or by default) changes
        // nothing, whenever it is given.
        if (tqc::effective_value(d, r) == (value ? value : d.default_value))
            continue;
        if (d.tunable == tqc::Tunable::at_creation)
            throw tqc::Error(TQDS_EPERM, "property " + name +
                                             " can be set only when the resource is created");
        bool running = (state != tqc::state_offline && state != tqc::state_faulted) ||
                       r.status == tqc::status_online;
        if (d.tunable == tqc::Tunable::when_offline && running)
            throw tqc::Error(TQDS_EPERM, "property " + name + " cannot change while " + r.name +
                                             " is " + (state == tqc::state_offline ? "online" : state) +
                                             "; take it offline first");
    }
    return changes;
}

void set(const Options &opts, const ResourceArgs &a)
{
    if (a.set.empty() && a.unset.empty() && !a.managed_by)
        throw tqc::Error(TQDS_EINVAL,
                         "nothing to change: give -p Name=Value, --unset Name or --managed-by");
    std::string root = root_of(opts);
    tqc::Resource before;
    Changes changes;
    std::map<std::string, std::string> proposed;
    bool validates = false;
    std::string validator;
    {
        tqc::Registry reg(root, tqc::Registry::Mode::read_only);
        before = reg.resource(a.name);
        tqc::TypeDecl type = reg.type(before.type);
        changes = planned_changes(type, before, tqc::StateStore(reg).get(a.name).state, a);
        if (auto deps = changes.find("Resource_dependencies"); deps != changes.end())
            check_dependencies(reg, a.name, deps->second);
        validates = has_validate(type);
        if (validates)
            validator = validate_program(type);
        // An unset property is validated with the default it falls back
        // to; one without a default cannot be proposed and is left out.
        tqc::Resource after = before;
        for (const auto &[name, value] : changes)
            if (value)
                after.props[name] = *value;
            else
                after.props.erase(name);
        for (const auto &[name, value] : changes)
            if (auto v = tqc::effective_value(declared(type, name), after))
                proposed[name] = *v;
    }
    if (!changes.empty() && validates)
        validate_proposal(root, a.name, validator, tqc::proto::kValidateUpdate, proposed);
    if (a.dry_run) {
        std::cout << "resource " << a.name << " would be updated: the values are valid\n";
        return;
    }
    bool changed = false, online = false;
    {
        tqc::Registry reg(root, tqc::Registry::Mode::read_write);
        reg.transaction([&] {
            tqc::Resource r = reg.resource(a.name);
            // What was validated must still be what is changed.
            if (r.props != before.props || r.type != before.type || r.group != before.group)
                throw tqc::Error(TQDS_EEXIST, "resource " + a.name +
                                                  " changed while the values were validated; "
                                                  "nothing changed, try again");
            std::string state = tqc::StateStore(reg).get(a.name).state;
            planned_changes(reg.type(r.type), r, state, a);
            if (auto deps = changes.find("Resource_dependencies"); deps != changes.end())
                check_dependencies(reg, a.name, deps->second);
            for (const auto &[name, value] : changes) {
                auto stored = r.props.find(name);
                bool same = value ? stored != r.props.end() && stored->second == *value
                                  : stored == r.props.end();
                changed |= !same;
                reg.set_property(a.name, name, value);
            }
            // A resource being started or recovered reads the new values
            // when its methods run; only a running one needs the update.
            online = state == tqc::state_online ||
                     (state == tqc::state_offline && r.status == tqc::status_online);
            if (a.managed_by)
                tqc::StateStore(reg).set_managed_by(a.name, managed_value(*a.managed_by));
        });
    }
    std::cout << "updated resource " << a.name << "\n";
    if (!changed || !online)
        return;
    // The running resource takes the new values: the update method
    // restarts its fault monitor with them.
    tqc::proto::RunMethodReq q;
    q.resource = a.name;
    q.operation = "update";
    std::string failed = "the values of " + a.name + " are stored, but its update failed: ";
    auto m = request_methods(root, q, failed, [](std::string_view out) {
        std::cout << out << std::flush;
    });
    check_reply(m, failed, failed);
    std::cout << "resource " << a.name << " runs with the new values\n";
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

// Asks the node daemon (started when none runs) for operation what of a
// resource, printing the output of the methods it runs and the resource's
// log lines as they come (and a progress line on a terminal); throws
// naming the method that failed. The request names the operation only:
// which methods it runs is the daemon's. The daemon runs one operation of
// a resource at a time; a request waits for the one running, or with
// no_wait is refused naming it. Returns the daemon's message for the
// operator (may be empty).
std::string run_operation(const Options &opts, const std::string &name, const std::string &what,
                          bool no_wait = false)
{
    std::string root = root_of(opts);
    {
        tqc::Registry reg(root, tqc::Registry::Mode::read_only);
        (void)reg.resource(name);  // a clear refusal for an unknown resource
    }
    tqc::proto::RunMethodReq q;
    q.resource = name;
    q.operation = what;
    q.flags = no_wait ? tqc::proto::kRunNoWait : 0;
    // The unit's stop command says why it asks (tqclusterd-shutdown).
    if (const char *cause = getenv("TQCLUSTER_CAUSE"); cause && *cause)
        q.cause = cause;
    std::string failed = what + " of " + name + " failed: ";
    RunDisplay display(root, name, what, isatty(STDOUT_FILENO) == 1);
    auto m = request_methods(
        root, q, failed, [&](std::string_view out) { display.output(out); },
        [&](const std::string &method, int waits) { display.progress(method, waits); });
    display.finish();
    check_reply(m, failed, what + " of " + name + " refused: ");
    return m.message;
}

// The node daemon (started when none runs, so that what an earlier one
// left running is taken over first) deletes the resource: it refuses while
// anything of it runs, and forgets its processes, state and flags with it.
void delete_resource(const Options &opts, const std::string &name)
{
    std::string root = root_of(opts);
    {
        tqc::Registry reg(root, tqc::Registry::Mode::read_only);
        (void)reg.resource(name);  // a clear refusal for an unknown resource
    }
    std::string payload, why;
    int rc = tqc::daemon_request(root, tqc::proto::Writer(tqc::proto::Msg::ResourceDelete).str(name).frame(),
                                 payload, {}, true, {}, &why);
    const std::string failed = "delete of " + name + " failed: ";
    if (rc != 0)
        throw tqc::Error(rc, failed + tqds_error_string(rc) + (why.empty() ? "" : ": " + why));
    tqc::proto::Reader r(payload);
    tqc::proto::MethodReply m;
    if (!decode(r, m))
        throw tqc::Error(TQDS_EPROTO, failed + tqds_error_string(TQDS_EPROTO));
    if (m.code != 0)
        throw tqc::Error(m.code, "delete of " + name + " refused: " +
                                     (m.message.empty() ? tqds_error_string(m.code) : m.message));
    if (!m.message.empty())
        std::cout << m.message << "\n";
    std::cout << "deleted resource " << name << "\n";
}

}  // namespace

nlohmann::json properties_json(const tqc::TypeDecl &type, const tqc::Resource &r)
{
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
    return props;
}

nlohmann::json resource_json(tqc::Registry &reg, const tqc::Resource &r, const tqc::TypeDecl *type)
{
    std::optional<tqc::TypeDecl> read;
    if (!type)
        type = &read.emplace(reg.type(r.type));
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
            {"properties", properties_json(*type, r)},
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
    create_cmd->add_flag("--dry-run", a->dry_run, "validate the values, create nothing");
    create_cmd->callback([&opts, a] { create(opts, *a); });

    auto *set_cmd = res->add_subcommand("set", "set or unset properties");
    set_cmd->add_option("NAME", a->name)->required();
    set_cmd->add_option("-p,--property", a->set, "Name=Value; Name= is the empty text")
        ->allow_extra_args(false);
    set_cmd->add_option("--unset", a->unset, "Name: back to the type's default")
        ->allow_extra_args(false);
    set_cmd->add_option("--managed-by", a->managed_by, "pacemaker or none");
    set_cmd->add_flag("--dry-run", a->dry_run, "validate the values, change nothing");
    set_cmd->callback([&opts, a] { set(opts, *a); });

    auto *show_cmd = res->add_subcommand("show", "show a resource");
    show_cmd->add_option("NAME", a->name)->required();
    show_cmd->add_flag("--json", a->json, "as JSON");
    show_cmd->callback([&opts, a] { show(opts, *a); });

    auto *delete_cmd = res->add_subcommand("delete", "delete a resource");
    delete_cmd->add_option("NAME", a->name)->required();
    delete_cmd->callback([&opts, a] { delete_resource(opts, a->name); });

    auto say = [](const std::string &message) {
        if (!message.empty())
            std::cout << message << "\n";
    };
    const char *no_wait_help = "refuse rather than wait when another operation of it runs";

    auto *online = res->add_subcommand("online", "bring a resource online: validate, start, monitor start");
    online->add_option("NAME", a->name)->required();
    online->add_flag("--no-wait", a->no_wait, no_wait_help);
    online->callback([&opts, a, say] {
        say(run_operation(opts, a->name, "online", a->no_wait));
        std::cout << "resource " << a->name << " is online\n";
    });

    auto *offline = res->add_subcommand("offline", "take a resource offline: monitor stop, stop");
    offline->add_option("NAME", a->name)->required();
    offline->add_flag("--no-wait", a->no_wait, no_wait_help);
    offline->callback([&opts, a, say] {
        say(run_operation(opts, a->name, "offline", a->no_wait));
        std::cout << "resource " << a->name << " is offline\n";
    });

    auto *restart = res->add_subcommand("restart", "take a resource offline, then online");
    restart->add_option("NAME", a->name)->required();
    restart->add_flag("--no-wait", a->no_wait, no_wait_help);
    restart->callback([&opts, a, say] {
        say(run_operation(opts, a->name, "restart", a->no_wait));
        std::cout << "resource " << a->name << " restarted\n";
    });

    auto *clear = res->add_subcommand(
        "clear", "reset a resource's failure history and counters; a faulted one becomes offline");
    clear->add_option("NAME", a->name)->required();
    clear->add_flag("--no-wait", a->no_wait, no_wait_help);
    clear->callback([&opts, a, say] { say(run_operation(opts, a->name, "clear", a->no_wait)); });
}

}  // namespace tqcli
