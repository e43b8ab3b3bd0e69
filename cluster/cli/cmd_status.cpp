// tqcluster status [NAME] [--json]
//
// The registry's view of each resource and, when the node daemon runs, its
// process-monitor tags: program name (never the command's arguments, which
// may carry secrets), pids, restarts within the retry interval, failed,
// monitored, and processes the daemon found but cannot supervise. Status
// never starts a daemon.
#include <iostream>
#include <optional>

#include "commands.h"
#include "daemon_conn.h"
#include "proto.h"
#include "tqds.h"

namespace tqcli {
namespace {

std::vector<StatusExtension> &extensions()
{
    static std::vector<StatusExtension> list;
    return list;
}

struct StatusArgs {
    std::string name;
    bool json = false;
};

std::string text_line(const tqc::Resource &r, const nlohmann::json &obj)
{
    std::string line = r.name + "  group " + r.group + "  type " + r.type + "  status " +
                       std::to_string(r.status) + "  \"" + r.status_message + "\"";
    const auto &probe = obj["last_probe"];
    if (probe.is_null())
        line += "  last probe: none";
    else
        line += "  last probe: sum " + std::to_string(probe["sum"].get<int64_t>()) + ", " +
                std::to_string(probe["elapsed_ms"].get<int64_t>()) + " ms, at " +
                probe["at"].get<std::string>();
    return line;
}

// The daemon's tags, of one resource when name is not empty; none when no
// daemon serves the root (code says why).
std::optional<std::vector<tqc::proto::TagInfo>> daemon_tags(const std::string &root,
                                                            const std::string &name, int &code)
{
    std::string reply;
    tqc::proto::Writer w(tqc::proto::Msg::List);
    if (!name.empty())
        w.str(name);
    code = tqc::daemon_request(root, w.frame(), reply, {}, false);
    if (code != 0)
        return std::nullopt;
    tqc::proto::Reader r(reply);
    code = r.i32();
    // A daemon from before lists by resource answers with every tag.
    if (code == TQDS_EPROTO && !name.empty())
        return daemon_tags(root, {}, code);
    int32_t n = r.i32();
    if (code != 0 || !r.ok() || n < 0) {
        code = code ? code : TQDS_EPROTO;
        return std::nullopt;
    }
    std::vector<tqc::proto::TagInfo> tags(static_cast<size_t>(n));
    for (auto &t : tags)
        if (!get_info(r, t)) {
            code = TQDS_EPROTO;
            return std::nullopt;
        }
    return tags;
}

// The daemon reports a tree it cannot supervise by its group's name, the
// resource escaped (%XX) followed by .kind.instance; this is that tag, or
// the name as the resource when it is not of that form.
tqc::proto::Tag tag_of_group(const std::string &group)
{
    size_t b = group.rfind('.');
    size_t a = b == std::string::npos || b == 0 ? std::string::npos : group.rfind('.', b - 1);
    if (a == std::string::npos)
        return {group, -1, -1};
    tqc::proto::Tag t;
    try {
        t.kind = std::stoi(group.substr(a + 1, b - a - 1));
        t.instance = std::stoi(group.substr(b + 1));
    } catch (const std::exception &) {
        return {group, -1, -1};
    }
    for (size_t i = 0; i < a; ++i) {
        if (group[i] == '%' && i + 2 < a) {
            t.resource.push_back(static_cast<char>(std::stoi(group.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            t.resource.push_back(group[i]);
        }
    }
    return t;
}

nlohmann::json tag_json(const tqc::proto::TagInfo &t)
{
    return {{"kind", t.tag.kind},           {"instance", t.tag.instance},
            {"program", t.program},         {"pids", t.pids},
            {"restarts", t.restarts},       {"failed", t.failed != 0},
            {"monitored", t.monitored != 0}, {"supervised", t.supervised != 0}};
}

std::string tag_line(const tqc::proto::TagInfo &t)
{
    std::string pids;
    for (int32_t p : t.pids)
        pids += (pids.empty() ? "" : ",") + std::to_string(p);
    std::string line = "  tag " + std::to_string(t.tag.kind) + "." + std::to_string(t.tag.instance) +
                       "  program " + (t.program.empty() ? "?" : t.program) + "  pids " +
                       (pids.empty() ? "none" : pids);
    if (!t.supervised)
        return line + "  unsupervised";
    return line + "  restarts " + std::to_string(t.restarts) + "  " +
           (t.failed ? "failed" : "not failed") + "  " + (t.monitored ? "monitored" : "not monitored");
}

void status(const Options &opts, const StatusArgs &a)
{
    std::string root = root_of(opts);
    tqc::Registry reg(root, tqc::Registry::Mode::read_only);
    int daemon_code = 0;
    auto tags = daemon_tags(root, a.name, daemon_code);
    if (tags)
        for (auto &t : *tags)
            if (!t.supervised && t.tag.kind < 0)
                t.tag = tag_of_group(t.tag.resource);
    std::vector<tqc::Resource> shown;
    if (a.name.empty())
        shown = reg.resources();
    else
        shown.push_back(reg.resource(a.name));
    nlohmann::json all = nlohmann::json::array();
    for (const auto &r : shown) {
        nlohmann::json obj = resource_json(reg, r);
        std::string line = text_line(r, obj);
        for (const auto &ext : extensions())
            ext(reg, r, obj, line);
        if (tags) {
            nlohmann::json procs = nlohmann::json::array();
            for (const auto &t : *tags)
                if (t.tag.resource == r.name) {
                    procs.push_back(tag_json(t));
                    line += "\n" + tag_line(t);
                }
            obj["processes"] = std::move(procs);
        }
        obj["daemon_running"] = tags.has_value();
        if (a.json)
            all.push_back(std::move(obj));
        else
            std::cout << line << "\n";
    }
    // Trees of no resource in the registry, shown when listing everything.
    nlohmann::json others = nlohmann::json::array();
    if (tags && a.name.empty())
        for (const auto &t : *tags)
            if (!reg.find_resource(t.tag.resource)) {
                nlohmann::json j = tag_json(t);
                j["resource"] = t.tag.resource;
                others.push_back(std::move(j));
                if (!a.json)
                    std::cout << t.tag.resource << "\n" << tag_line(t) << "\n";
            }
    std::string no_daemon = daemon_code == TQDS_EDAEMON ? "no daemon is running"
                            : daemon_code == TQDS_EPERM ? "the daemon refuses this user"
                                                        : "the daemon's answer is unreadable";
    no_daemon += ": process tags not shown";
    if (!a.json) {
        if (!tags)
            std::cout << no_daemon << "\n";
        return;
    }
    if (a.name.empty()) {
        nlohmann::json out{{"resources", all}, {"daemon_running", tags.has_value()}};
        if (tags)
            out["other_processes"] = std::move(others);
        std::cout << json_text(out) << "\n";
    } else {
        std::cout << json_text(all[0]) << "\n";
    }
}

}  // namespace

void add_status_extension(StatusExtension ext)
{
    extensions().push_back(std::move(ext));
}

void register_status(CLI::App &app, Options &opts)
{
    auto a = std::make_shared<StatusArgs>();
    auto *cmd = app.add_subcommand("status", "status of one or every resource");
    cmd->add_option("NAME", a->name, "the resource (default: all)");
    cmd->add_flag("--json", a->json, "as JSON: one object, or {\"resources\": [...]}");
    cmd->callback([&opts, a] { status(opts, *a); });
}

}  // namespace tqcli
