// tqcluster status [NAME] [--json]
//
// The registry's view of each resource (state, status, last probe, failure
// history) as a table and, when the node daemon runs, its process-monitor
// tags: program name (never the command's arguments, which may carry
// secrets), pids, restarts within the retry interval, failed, monitored, and
// processes the daemon found but cannot supervise. Status never starts a
// daemon.
#include <iostream>
#include <map>
#include <optional>
#include <set>

#include "commands.h"
#include "daemon_conn.h"
#include "proto.h"
#include "state.h"
#include "status_source.h"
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

int int_property(const tqc::TypeDecl &type, const tqc::Resource &r, const char *name, int fallback)
{
    const tqc::PropDecl *d = type.find(name);
    auto v = d ? tqc::effective_value(*d, r) : std::nullopt;
    return v ? tqc::parse_int(*v) : fallback;
}

// The lifecycle keys of a resource: state, managed_by, recoveries within the
// current Retry_interval, last_failure; and from the daemon's tags (when
// given) broker_pids, fm_pid and pmf_restarts.
void add_state(tqc::Registry &reg, const tqc::Resource &r, const tqc::TypeDecl &type,
               const std::vector<tqc::proto::TagInfo> *tags, nlohmann::json &obj)
{
    tqc::ResourceState st = tqc::StateStore(reg).get(r.name);
    int64_t window = static_cast<int64_t>(int_property(type, r, "Retry_interval", 370)) * 1000;
    int64_t now = tqc::now_ms();
    int recoveries = 0;
    for (int64_t at : st.recoveries)
        if (at >= now - window && at <= now)
            ++recoveries;
    obj["state"] = st.state;
    obj["managed_by"] = st.managed_by;
    obj["recoveries"] = recoveries;
    obj["retry_count"] = int_property(type, r, "Retry_count", 2);
    obj["operation"] = st.operation.empty() ? nlohmann::json(nullptr) : nlohmann::json(st.operation);
    if (st.last_failure_at > 0)
        obj["last_failure"] = {{"at", tqc::format_time_ms(st.last_failure_at)},
                               {"reason", st.last_failure_reason}};
    else
        obj["last_failure"] = nullptr;
    nlohmann::json broker = nlohmann::json::array();
    nlohmann::json fm = nullptr;
    int restarts = 0;
    if (tags)
        for (const auto &t : *tags) {
            if (t.tag.resource != r.name || !t.supervised)
                continue;
            if (t.tag.kind == TQDS_PMF_SVC) {
                for (int32_t p : t.pids)
                    broker.push_back(p);
                restarts += t.restarts;
            } else if (t.tag.kind == TQDS_PMF_FM && !t.pids.empty() && fm.is_null()) {
                fm = t.pids.front();
            }
        }
    obj["broker_pids"] = std::move(broker);
    obj["fm_pid"] = fm;
    obj["pmf_restarts"] = restarts;
}

// "12 s", "3 min", "2 h" ago.
std::string age(int64_t ms)
{
    int64_t s = ms < 0 ? 0 : ms / 1000;
    if (s < 120)
        return std::to_string(s) + " s";
    if (s < 7200)
        return std::to_string(s / 60) + " min";
    return std::to_string(s / 3600) + " h";
}

// One row of the table, from a resource's JSON object.
std::vector<std::string> table_row(const nlohmann::json &obj)
{
    std::string pids;
    for (const auto &p : obj["broker_pids"])
        pids += (pids.empty() ? "" : ",") + std::to_string(p.get<int>());
    std::string probe = "-";
    const auto &lp = obj["last_probe"];
    if (lp.is_object()) {
        probe = std::to_string(lp["sum"].get<int64_t>());
        if (lp.contains("at_ms"))
            probe += " (" + age(tqc::now_ms() - lp["at_ms"].get<int64_t>()) + " ago)";
    }
    std::string failure = "-";
    if (obj["last_failure"].is_object())
        failure = obj["last_failure"]["at"].get<std::string>() + " " +
                  obj["last_failure"]["reason"].get<std::string>();
    std::string state = obj["state"].get<std::string>();
    if (obj["operation"].is_string() && obj["operation"] != state)
        state += " (" + obj["operation"].get<std::string>() + ")";
    return {obj["name"].get<std::string>(),
            obj["group"].get<std::string>(),
            state,
            std::to_string(obj["status"].get<int>()) + " " + obj["status_message"].get<std::string>(),
            pids.empty() ? "-" : pids,
            obj["fm_pid"].is_null() ? "-" : std::to_string(obj["fm_pid"].get<int>()),
            probe,
            std::to_string(obj["recoveries"].get<int>()) + "/" + std::to_string(obj["retry_count"].get<int>()),
            std::to_string(obj["pmf_restarts"].get<int>()),
            failure};
}

void print_table(const std::vector<std::vector<std::string>> &rows)
{
    std::vector<size_t> width(rows.front().size(), 0);
    for (const auto &row : rows)
        for (size_t i = 0; i < row.size(); ++i)
            width[i] = std::max(width[i], row[i].size());
    for (const auto &row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size())
                line += std::string(width[i] - row[i].size() + 2, ' ');
        }
        std::cout << line << "\n";
    }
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
    DaemonSnapshot snap = daemon_snapshot(root, a.name);
    int daemon_code = snap.code;
    auto &tags = snap.tags;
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
    std::vector<std::vector<std::string>> rows = {{"NAME", "GROUP", "STATE", "STATUS", "BROKER PIDS", "FM PID",
                                                   "PROBE SUM", "RECOVERIES", "PMF RESTARTS",
                                                   "LAST FAILURE"}};
    std::string details;
    // One snapshot for the whole listing, and each type read once: a
    // thousand resources of one type cost a thousand small reads, not the
    // type's declarations and a lock each.
    std::map<std::string, tqc::TypeDecl> types;
    // Each resource's tags, found once: a thousand resources do not each
    // look through every tag.
    std::map<std::string, std::vector<tqc::proto::TagInfo>> tags_of;
    const std::vector<tqc::proto::TagInfo> no_tags;
    if (tags)
        for (const auto &t : *tags)
            tags_of[t.tag.resource].push_back(t);
    reg.snapshot([&] {
        for (const auto &r : shown) {
            auto type = types.find(r.type);
            if (type == types.end())
                type = types.emplace(r.type, reg.type(r.type)).first;
            nlohmann::json obj = resource_json(reg, r, &type->second);
            if (auto last = reg.last_fm_report(r.name); last && obj["last_probe"].is_object())
                obj["last_probe"]["at_ms"] = last->at;
            const std::vector<tqc::proto::TagInfo> *own = nullptr;
            if (tags) {
                auto t = tags_of.find(r.name);
                own = t == tags_of.end() ? &no_tags : &t->second;
            }
            add_state(reg, r, type->second, own, obj);
            // While the daemon runs, its memory is the state.
            if (auto s = snap.resources.find(r.name); s != snap.resources.end())
                apply_snapshot(s->second, obj);
            rows.push_back(table_row(obj));
            if (obj["last_probe"].is_object())
                obj["last_probe"].erase("at_ms");
            std::string line;
            for (const auto &ext : extensions())
                ext(reg, r, obj, line);
            if (tags) {
                nlohmann::json procs = nlohmann::json::array();
                for (const auto &t : *own)
                    if (t.tag.resource == r.name) {
                        procs.push_back(tag_json(t));
                        line += "\n" + tag_line(t);
                    }
                obj["processes"] = std::move(procs);
            }
            if (!line.empty())
                details += r.name + line + "\n";
            obj["daemon_running"] = tags.has_value();
            obj["state_source"] = snap.has_states ? "daemon" : "registry";
            all.push_back(std::move(obj));
        }
    });
    if (!a.json) {
        print_table(rows);
        std::cout << details;
    }
    // Trees of no resource in the registry, shown when listing everything.
    nlohmann::json others = nlohmann::json::array();
    std::set<std::string> known;
    for (const auto &r : shown)
        known.insert(r.name);
    if (tags && a.name.empty())
        for (const auto &t : *tags)
            if (!known.count(t.tag.resource)) {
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
            std::cout << "tqclusterd is not running: state as last recorded\n" << no_daemon << "\n";
        return;
    }
    if (a.name.empty()) {
        nlohmann::json out{{"resources", all},
                           {"daemon_running", tags.has_value()},
                           {"state_source", snap.has_states ? "daemon" : "registry"}};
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
