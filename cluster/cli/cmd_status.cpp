// SPDX-License-Identifier: GPL-2.0-or-later
// tqcluster status [NAME] [--json] [--wide] [--watch]
//
// Each resource's state, status, last probe and failure history as a table
// (the state as the node daemon holds it while it runs, else as the
// registry last recorded it) and, when the daemon runs, its process-monitor
// tags: program name (never the command's arguments, which may carry
// secrets), pids, restarts within the retry interval, failed, monitored, and
// processes the daemon found but cannot supervise. Status never starts a
// daemon. With --watch the table is drawn again on each change the daemon
// makes: an event in its history, a write to the registry, the daemon's
// socket coming or going; told by inotify, so an idle node costs nothing.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "commands.h"
#include "daemon_conn.h"
#include "error.h"
#include "proto.h"
#include "state.h"
#include "status_layout.h"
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
    bool wide = false;
    bool watch = false;
};

int int_property(const tqc::TypeDecl &type, const tqc::Resource &r, const char *name, int fallback)
{
    const tqc::PropDecl *d = type.find(name);
    auto v = d ? tqc::effective_value(*d, r) : std::nullopt;
    return v ? tqc::parse_int(*v) : fallback;
}

// The lifecycle columns of a resource as the registry recorded them: state,
// recoveries within the current Retry_interval, last_failure.
void add_state(const tqc::ResourceState &st, const tqc::Resource &r, const tqc::TypeDecl &type, StatusRow &row)
{
    int64_t window = static_cast<int64_t>(int_property(type, r, "Retry_interval", 370)) * 1000;
    int64_t now = tqc::now_ms();
    int recoveries = 0;
    for (int64_t at : st.recoveries)
        if (at >= now - window && at <= now)
            ++recoveries;
    row.state = st.state;
    row.recoveries = recoveries;
    row.retry_count = int_property(type, r, "Retry_count", 2);
    row.operation = st.operation;
    row.step = st.op_step;
    if (st.last_failure_at > 0)
        row.last_failure = StatusRow::Failure{tqc::format_time_ms(st.last_failure_at), st.last_failure_reason};
}

// broker_pids, fm_pid and pmf_restarts from the resource's supervised tags.
void add_tags(const std::vector<const tqc::proto::TagInfo *> &tags, StatusRow &row)
{
    for (const auto *tag : tags) {
        const tqc::proto::TagInfo &t = *tag;
        if (t.tag.resource != row.name || !t.supervised)
            continue;
        if (t.tag.kind == TQDS_PMF_SVC) {
            for (int32_t p : t.pids)
                row.broker_pids.push_back(p);
            row.pmf_restarts += t.restarts;
        } else if (t.tag.kind == TQDS_PMF_FM && !t.pids.empty() && !row.fm_pid) {
            row.fm_pid = t.pids.front();
        }
    }
}

// The registry rows status shows beside each resource: for a listing each
// kind read by one statement, not one per resource. Of a listing whose
// every resource the daemon holds, --json still shows managed_by, which
// is all that is read then.
struct RegistryRows {
    enum class Read { each, all, managed_by };
    Read read = Read::each;
    std::map<std::string, tqc::ResourceState> states;
    std::map<std::string, tqc::FmReport> reports;
    std::map<std::string, std::string> managed;  // the ones not empty

    // The resource's state row, where it is kept: in the rows read, else
    // in held.
    const tqc::ResourceState &state(tqc::Registry &reg, const std::string &name,
                                    std::optional<tqc::ResourceState> &held) const
    {
        if (read != Read::all)
            return held.emplace(tqc::StateStore(reg).get(name));
        if (auto it = states.find(name); it != states.end())
            return it->second;
        held.emplace().resource = name;
        return *held;
    }
    std::optional<tqc::FmReport> report(tqc::Registry &reg, const std::string &name) const
    {
        if (read != Read::all)
            return reg.last_fm_report(name);
        auto it = reports.find(name);
        return it == reports.end() ? std::nullopt : std::optional<tqc::FmReport>(it->second);
    }
    std::string managed_by(tqc::Registry &reg, const std::string &name, std::optional<tqc::ResourceState> &held) const
    {
        if (read != Read::managed_by)
            return state(reg, name, held).managed_by;
        auto it = managed.find(name);
        return it == managed.end() ? std::string() : it->second;
    }
};

RegistryRows registry_rows(tqc::Registry &reg, RegistryRows::Read read)
{
    RegistryRows rows;
    rows.read = read;
    if (read == RegistryRows::Read::managed_by) {
        rows.managed = tqc::StateStore(reg).managed_by_all();
    } else if (read == RegistryRows::Read::all) {
        for (auto &st : tqc::StateStore(reg).all()) {
            std::string name = st.resource;
            rows.states.emplace(std::move(name), std::move(st));
        }
        rows.reports = reg.last_fm_reports();
    }
    return rows;
}

// A resource's registry columns and its last probe.
StatusRow base_row(const tqc::Resource &r, const std::optional<tqc::FmReport> &last)
{
    StatusRow row;
    row.name = r.name;
    row.group = r.group;
    row.status = r.status;
    row.status_message = r.status_message;
    if (last)
        row.last_probe = StatusRow::Probe{last->sum, last->elapsed_ms, last->at};
    return row;
}

// Appends text with every line indented by n spaces (the first one too
// unless first is false): a value printed on its own, placed inside an
// enclosing one.
void append_indented(std::string &out, const std::string &text, size_t n, bool first = true)
{
    if (first)
        out.append(n, ' ');
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) {
            out.append(text, at, std::string::npos);
            break;
        }
        out.append(text, at, nl + 1 - at);
        out.append(n, ' ');
        at = nl + 1;
    }
}

// ---- the text of --json, written without building its objects ----
//
// What json_text prints of the objects status_json, add_json_only and the
// extensions make: keys in order, two spaces per level, the same escapes
// and numbers; a listing of thousands then costs its text, not a tree of
// maps per resource.

// Text that JSON shows as it is: printable ASCII but the quote and the
// backslash. Eight bytes at a time: a byte below 0x20, one of 0x7f or
// above, a quote or a backslash in the word makes it not plain.
bool json_plain(std::string_view text)
{
    constexpr uint64_t ones = 0x0101010101010101, high = 0x8080808080808080;
    auto has_zero = [](uint64_t v) { return (v - ones) & ~v & high; };
    const char *p = text.data();
    size_t n = text.size();
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t x;
        std::memcpy(&x, p, 8);
        if (((x - 0x20 * ones) & ~x & high) | (((x + ones) | x) & high) | has_zero(x ^ ('"' * ones)) |
            has_zero(x ^ ('\\' * ones)))
            return false;
    }
    for (; n > 0; ++p, --n) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\')
            return false;
    }
    return true;
}

// Room for n more characters at the end of out, to be written through the
// pointer returned: one resize for a run of small pieces.
char *grow(std::string &out, size_t n)
{
    const size_t at = out.size();
    out.resize(at + n);
    return out.data() + at;
}

char *put(char *p, std::string_view text)
{
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
}

// A JSON string: text of plain ASCII as it is, anything else as the
// library escapes it (control characters, quotes, invalid UTF-8).
void append_json_string(std::string &out, std::string_view text)
{
    if (json_plain(text)) {
        char *p = grow(out, text.size() + 2);
        *p++ = '"';
        p = put(p, text);
        *p = '"';
    } else {
        out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

void append_json_bool(std::string &out, bool b)
{
    if (b)
        out.append("true", 4);
    else
        out.append("false", 5);
}

void append_json_int(std::string &out, int64_t n)
{
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    out.append(buf, static_cast<size_t>(end - buf));
}

void append_json_null(std::string &out)
{
    out.append("null", 4);
}

// A newline and n spaces.
void append_line(std::string &out, size_t n)
{
    char *p = grow(out, n + 1);
    *p++ = '\n';
    std::memset(p, ' ', n);
}

// An array, its closing line at indent, each element written by element.
template <class T, class F>
void append_json_array(std::string &out, const std::vector<T> &items, size_t indent, F element)
{
    if (items.empty()) {
        out.append("[]", 2);
        return;
    }
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += ',';
        append_line(out, indent + 2);
        element(out, items[i], indent + 2);
    }
    append_line(out, indent);
    out += ']';
}

void append_json_ints(std::string &out, const std::vector<int64_t> &v, size_t indent)
{
    append_json_array(out, v, indent, [](std::string &o, int64_t n, size_t) { append_json_int(o, n); });
}

// The items of a comma-separated list (split_list's) as an array of
// strings, taken from the text in place.
void append_json_list(std::string &out, std::string_view text, size_t indent)
{
    if (text.empty()) {
        out.append("[]", 2);
        return;
    }
    out += '[';
    for (bool first = true;; first = false) {
        if (!first)
            out += ',';
        append_line(out, indent + 2);
        const size_t comma = text.find(',');
        append_json_string(out, text.substr(0, comma));
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    append_line(out, indent);
    out += ']';
}

// A value an extension gave: scalars written here, anything else as the
// library prints it, its lines indented by n.
void append_json_value(std::string &out, const nlohmann::json &v, size_t n)
{
    if (v.is_boolean())
        append_json_bool(out, v.get<bool>());
    else if (v.is_null())
        append_json_null(out);
    else if (v.is_number_integer() && !v.is_number_unsigned())
        append_json_int(out, v.get<int64_t>());
    else if (v.is_string() && json_plain(v.get_ref<const std::string &>()))
        append_json_string(out, v.get_ref<const std::string &>());
    else
        append_indented(out, json_text(v), n, false);
}

// An object written member by member, in the order they are given (which
// must be the keys' order), its closing line at indent.
class JsonObject {
public:
    JsonObject(std::string &out, size_t indent) : out_(out), indent_(indent) { out_ += '{'; }
    // The key's line; its value follows, written by the caller. key()
    // takes a key known to be plain (json_plain), any_key() any key.
    std::string &any_key(std::string_view k)
    {
        if (json_plain(k))
            return key(k);
        out_ += n_++ > 0 ? "," : "";
        append_line(out_, indent_ + 2);
        append_json_string(out_, k);
        out_.append(": ", 2);
        return out_;
    }
    std::string &key(std::string_view k)
    {
        // ,\n<indent>"key":<space>
        const size_t in = indent_ + 2;
        char *p = grow(out_, (n_ > 0) + 1 + in + k.size() + 4);
        if (n_++ > 0)
            *p++ = ',';
        *p++ = '\n';
        std::memset(p, ' ', in);
        p += in;
        *p++ = '"';
        p = put(p, k);
        put(p, "\": ");
        return out_;
    }
    void close()
    {
        if (n_ == 0) {
            out_ += '}';
            return;
        }
        append_line(out_, indent_);
        out_ += '}';
    }

private:
    std::string &out_;
    size_t indent_;
    size_t n_ = 0;
};

void append_json_tag(std::string &out, const StatusTag &t, size_t indent)
{
    JsonObject o(out, indent);
    append_json_bool(o.key("failed"), t.failed);
    append_json_int(o.key("instance"), t.instance);
    append_json_int(o.key("kind"), t.kind);
    append_json_bool(o.key("monitored"), t.monitored);
    append_json_ints(o.key("pids"), t.pids, indent + 2);
    append_json_string(o.key("program"), t.program);
    append_json_int(o.key("restarts"), t.restarts);
    append_json_bool(o.key("supervised"), t.supervised);
    o.close();
}

// A type's properties in the order of their names, each with whether its
// value is a secret: worked out once per type, not per resource.
struct JsonProp {
    const tqc::PropDecl *decl;
    bool secret;
    bool plain;  // the name, as a key
};
std::vector<JsonProp> json_props_of(const tqc::TypeDecl &type)
{
    std::vector<JsonProp> v;
    for (const auto &d : type.props)
        v.push_back({&d, tqc::is_secret_name(d.name), json_plain(d.name)});
    std::stable_sort(v.begin(), v.end(), [](const JsonProp &x, const JsonProp &y) { return x.decl->name < y.decl->name; });
    // A name declared twice shows its last declaration, once.
    std::vector<JsonProp> once;
    for (size_t i = 0; i < v.size(); ++i)
        if (i + 1 == v.size() || v[i + 1].decl->name != v[i].decl->name)
            once.push_back(v[i]);
    return once;
}

// properties_json's object. The declarations and the values set are both
// in the order of their names: one walk through each, and each value
// written from where it is stored.
void append_json_properties(std::string &out, const std::vector<JsonProp> &props, const tqc::Resource &r,
                            size_t indent)
{
    JsonObject o(out, indent);
    auto set = r.props.begin();
    const auto set_end = r.props.end();
    for (const JsonProp &p : props) {
        const tqc::PropDecl &d = *p.decl;
        std::string &v = p.plain ? o.key(d.name) : o.any_key(d.name);
        while (set != set_end && set->first < d.name)
            ++set;
        const std::string *value = set != set_end && set->first == d.name ? &set->second
                                   : d.default_value                      ? &*d.default_value
                                                                          : nullptr;
        if (!value)
            append_json_null(v);
        else if (p.secret)
            v.append("\"[pass]\"", 8);
        else if (d.kind == tqc::Kind::integer)
            append_json_int(v, tqc::parse_int(*value));
        else if (d.kind == tqc::Kind::boolean)
            append_json_bool(v, *value == "TRUE");
        else if (d.kind == tqc::Kind::stringarray)
            append_json_list(v, *value, indent + 2);
        else
            append_json_string(v, *value);
    }
    o.close();
}

// A resource's object: status_json of its row, the keys only --json shows,
// daemon_running, then the extensions' keys over them.
void append_json_resource(std::string &out, const StatusRow &row, const tqc::Resource &r,
                          const std::vector<JsonProp> &props, std::string_view managed_by, bool daemon_running,
                          const nlohmann::json &more, size_t indent)
{
    const size_t in = indent + 2;  // the members' values
    JsonObject o(out, indent);
    auto extra = more.items().begin();
    const auto extra_end = more.items().end();
    // The extensions' keys that come before key (or all, for none), then
    // whether key is the object's own (an extension's key replaces it).
    auto own = [&](std::string_view key) {
        for (; extra != extra_end && (key.empty() || extra.key() <= key); ++extra) {
            if (extra.key() == key) {
                append_json_value(o.key(key), extra.value(), in);
                ++extra;
                return false;
            }
            append_json_value(o.any_key(extra.key()), extra.value(), in);
        }
        return true;
    };
    if (own("broker_pids"))
        append_json_ints(o.key("broker_pids"), row.broker_pids, in);
    if (own("daemon_running"))
        append_json_bool(o.key("daemon_running"), daemon_running);
    if (own("fm_pid")) {
        std::string &v = o.key("fm_pid");
        if (row.fm_pid)
            append_json_int(v, *row.fm_pid);
        else
            append_json_null(v);
    }
    if (own("group"))
        append_json_string(o.key("group"), row.group);
    if (own("last_failure")) {
        std::string &v = o.key("last_failure");
        if (row.last_failure) {
            JsonObject f(v, in);
            append_json_string(f.key("at"), row.last_failure->at);
            append_json_string(f.key("reason"), row.last_failure->reason);
            f.close();
        } else {
            append_json_null(v);
        }
    }
    if (own("last_probe")) {
        std::string &v = o.key("last_probe");
        if (row.last_probe) {
            JsonObject p(v, in);
            if (row.last_probe->at_ms)
                append_json_string(p.key("at"), tqc::format_time_ms(*row.last_probe->at_ms));
            append_json_int(p.key("elapsed_ms"), row.last_probe->elapsed_ms);
            append_json_int(p.key("sum"), row.last_probe->sum);
            p.close();
        } else {
            append_json_null(v);
        }
    }
    if (own("managed_by"))
        append_json_string(o.key("managed_by"), managed_by);
    if (own("name"))
        append_json_string(o.key("name"), row.name);
    if (own("operation")) {
        std::string &v = o.key("operation");
        if (row.operation.empty())
            append_json_null(v);
        else
            append_json_string(v, row.operation);
    }
    if (own("pmf_restarts"))
        append_json_int(o.key("pmf_restarts"), row.pmf_restarts);
    if (row.processes && own("processes"))
        append_json_array(o.key("processes"), *row.processes, in, append_json_tag);
    if (own("properties"))
        append_json_properties(o.key("properties"), props, r, in);
    if (own("recoveries"))
        append_json_int(o.key("recoveries"), row.recoveries);
    if (own("retry_count"))
        append_json_int(o.key("retry_count"), row.retry_count);
    if (own("state"))
        append_json_string(o.key("state"), row.state);
    if (own("state_source"))
        append_json_string(o.key("state_source"), row.state_source);
    if (own("status"))
        append_json_int(o.key("status"), row.status);
    if (own("status_at"))
        append_json_string(o.key("status_at"), tqc::format_time_ms(r.status_at));
    if (own("status_message"))
        append_json_string(o.key("status_message"), row.status_message);
    if (own("step")) {
        std::string &v = o.key("step");
        if (row.step.empty())
            append_json_null(v);
        else
            append_json_string(v, row.step);
    }
    if (own("type"))
        append_json_string(o.key("type"), r.type);
    if (own("unmanaged"))
        append_json_bool(o.key("unmanaged"), row.unmanaged);
    (void)own({});
    o.close();
}

StatusTag status_tag(const tqc::proto::TagInfo &t)
{
    StatusTag s;
    s.resource = t.tag.resource;
    s.kind = t.tag.kind;
    s.instance = t.tag.instance;
    s.program = t.program;
    s.pids.assign(t.pids.begin(), t.pids.end());
    s.restarts = t.restarts;
    s.failed = t.failed != 0;
    s.monitored = t.monitored != 0;
    s.supervised = t.supervised != 0;
    return s;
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

// Columns of the terminal on standard output; else $COLUMNS; else 80.
size_t terminal_width()
{
    winsize ws{};
    if (isatty(STDOUT_FILENO) && ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    if (const char *env = getenv("COLUMNS"); env && *env) {
        char *end = nullptr;
        long v = strtol(env, &end, 10);
        if (*end == '\0' && v > 0 && v < 10000)
            return static_cast<size_t>(v);
    }
    return 80;
}

// Prints the status of one resource or of all; the exit status of
// `status NAME` as a table says its state.
int status(const Options &opts, const StatusArgs &a)
{
    std::string root = root_of(opts);
    // The daemon gathers its snapshot while the registry is opened and the
    // resources are read and sorted here.
    std::future<DaemonSnapshot> asked =
        std::async(std::launch::async, [&root, &a] { return daemon_snapshot(root, a.name); });
    tqc::Registry reg(root, tqc::Registry::Mode::read_only);
    // A listing reads each resource's properties only for what shows them:
    // --json, and the registry's lifecycle columns of a resource the daemon
    // does not hold (its retry settings).
    std::vector<tqc::Resource> shown;
    if (a.name.empty())
        shown = a.json ? reg.resources() : reg.resource_rows();
    else
        shown.push_back(reg.resource(a.name));
    {
        // Sorted by their names, each row then moved once.
        std::vector<size_t> order(shown.size());
        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t x, size_t y) { return natural_less(shown[x].name, shown[y].name); });
        std::vector<tqc::Resource> sorted;
        sorted.reserve(shown.size());
        for (size_t i : order)
            sorted.push_back(std::move(shown[i]));
        shown = std::move(sorted);
    }
    DaemonSnapshot snap = asked.get();
    const bool some_unheld = std::any_of(shown.begin(), shown.end(),
                                         [&](const tqc::Resource &r) { return !snap.resources.count(r.name); });
    if (a.name.empty() && !a.json && some_unheld)
        reg.add_properties(shown);
    int daemon_code = snap.code;
    auto &tags = snap.tags;
    if (tags)
        for (auto &t : *tags)
            if (!t.supervised && t.tag.kind < 0)
                t.tag = tag_of_group(t.tag.resource);
    StatusView view;
    view.daemon_running = tags.has_value();
    const char *state_source = snap.has_states ? "daemon" : "registry";
    // One snapshot for the whole listing, and each type read once: a
    // thousand resources of one type cost a thousand small reads, not the
    // type's declarations and a lock each.
    std::map<std::string, tqc::TypeDecl> types;
    std::map<std::string, std::vector<JsonProp>> json_props;
    std::string json_props_type;
    // Each resource's tags, found once: a thousand resources do not each
    // look through every tag.
    std::unordered_map<std::string_view, std::vector<const tqc::proto::TagInfo *>> tags_of;
    const std::vector<const tqc::proto::TagInfo *> no_tags;
    if (tags) {
        tags_of.reserve(shown.size());
        for (const auto &t : *tags)
            tags_of[t.tag.resource].push_back(&t);
    }
    // The table takes typed rows; only --json builds objects, each with
    // the keys the table does not show, and each is printed into the
    // listing's text as soon as it is complete and then freed: a listing
    // of thousands never holds one tree of all of them.
    // Trees of no resource in the registry, shown when listing everything.
    if (tags && a.name.empty()) {
        std::unordered_set<std::string_view> known;
        known.reserve(shown.size());
        for (const auto &r : shown)
            known.insert(r.name);
        for (const auto &t : *tags)
            if (!known.count(t.tag.resource))
                view.others.push_back(status_tag(t));
    }
    std::string listed;
    if (a.json && a.name.empty()) {
        // The listing as one object would print it (keys in order), its
        // resources' text appended as each is made.
        listed = "{\n  \"daemon_running\": ";
        listed += tags.has_value() ? "true" : "false";
        if (tags) {
            nlohmann::json others = nlohmann::json::array();
            for (const auto &t : view.others) {
                nlohmann::json j = status_json(t);
                j["resource"] = t.resource;
                others.push_back(std::move(j));
            }
            listed += ",\n  \"other_processes\": ";
            append_indented(listed, json_text(others), 2, false);
        }
        listed += ",\n  \"resources\": [";
    }
    size_t objects = 0;
    if (!a.json) {
        view.resources.reserve(shown.size());
        view.extra.reserve(shown.size());
    }
    reg.snapshot([&] {
        // The daemon's snapshot replaces the registry's state and last probe
        // of each resource it holds: the table then reads neither, --json
        // still shows managed_by.
        using Read = RegistryRows::Read;
        const Read read = !a.name.empty()                              ? Read::each
                          : some_unheld && (a.json || !snap.has_states) ? Read::all
                          : a.json                                       ? Read::managed_by
                                                                         : Read::each;
        const RegistryRows rows = registry_rows(reg, read);
        std::vector<StatusRowExtension> row_extensions;
        for (const auto &ext : extensions())
            row_extensions.push_back(ext(reg));
        const std::pair<const std::string, tqc::TypeDecl> *type = nullptr;
        const std::vector<JsonProp> *props = nullptr;
        for (const auto &r : shown) {
            if (!type || type->first != r.type) {
                auto t = types.find(r.type);
                if (t == types.end())
                    t = types.emplace(r.type, reg.type(r.type)).first;
                type = &*t;
            }
            const auto held = snap.resources.find(r.name);
            const bool from_daemon = held != snap.resources.end();
            // The registry's lifecycle columns of a resource the daemon does
            // not hold; --json shows managed_by of every one.
            std::optional<tqc::ResourceState> st_held;
            std::string managed_by;
            StatusRow row = base_row(r, from_daemon ? std::nullopt : rows.report(reg, r.name));
            if (!from_daemon) {
                const tqc::ResourceState &st = rows.state(reg, r.name, st_held);
                add_state(st, r, type->second, row);
                managed_by = st.managed_by;
            } else if (a.json) {
                managed_by = rows.managed_by(reg, r.name, st_held);
            }
            const std::vector<const tqc::proto::TagInfo *> *own = nullptr;
            if (tags) {
                auto t = tags_of.find(r.name);
                own = t == tags_of.end() ? &no_tags : &t->second;
                add_tags(*own, row);
            }
            // While the daemon runs, its memory is the state.
            if (from_daemon)
                apply_snapshot(held->second, row);
            if (tags) {
                row.processes.emplace();
                for (const auto *t : *own)
                    row.processes->push_back(status_tag(*t));
            }
            row.state_source = state_source;
            nlohmann::json more = nlohmann::json::object();
            std::string line;
            for (const auto &ext : row_extensions)
                ext(r, row, more, line);
            if (a.json) {
                listed += objects++ > 0 ? ",\n" : a.name.empty() ? "\n" : "";
                // As an element of the listing's array: two levels in.
                const size_t indent = a.name.empty() ? 4 : 0;
                listed.append(indent, ' ');
                if (!props || json_props_type != r.type) {
                    auto p = json_props.find(r.type);
                    if (p == json_props.end())
                        p = json_props.emplace(r.type, json_props_of(type->second)).first;
                    props = &p->second;
                    json_props_type = r.type;
                }
                const size_t before = listed.size();
                append_json_resource(listed, row, r, *props, managed_by, tags.has_value(), more, indent);
                // Room for the rest at once, by the first one's size with
                // some to spare: no copying of a growing text, and pages
                // never written cost nothing.
                if (objects == 1 && shown.size() > 1)
                    listed.reserve(listed.size() + (listed.size() - before) * 3 / 2 * shown.size() + 4096);
                // The table's rows are not needed.
                continue;
            }
            view.resources.push_back(std::move(row));
            view.extra.push_back(std::move(line));
        }
    });
    view.no_daemon = daemon_code == TQDS_EDAEMON ? "no daemon is running"
                     : daemon_code == TQDS_EPERM ? "the daemon refuses this user"
                                                 : "the daemon's answer is unreadable";
    view.no_daemon += ": process tags not shown";
    if (!a.json) {
        std::cout << status_text(view, {a.wide, terminal_width(), tqc::now_ms()});
        return a.name.empty() ? 0 : status_exit_code(view.resources.front());
    }
    if (a.name.empty()) {
        listed += objects == 0 ? "]" : "\n  ]";
        listed += ",\n  \"state_source\": ";
        listed += json_text(state_source);
        listed += "\n}\n";
        std::cout << listed;
    } else {
        std::cout << listed << "\n";
    }
    // The JSON carries the state: its readers take 0 for "printed".
    return 0;
}

// Blocks until the daemon changes something the table shows, then waits
// for the burst of changes around it to end (at most a second). False when
// the root is gone.
struct Watched {
    int wd;
    // The names in the directory and the events of each that tell of a change.
    std::vector<std::pair<std::string, uint32_t>> names;
};

bool wait_for_change(int in, const std::vector<Watched> &watched)
{
    alignas(inotify_event) char buf[16 * 1024];
    auto relevant = [&](const inotify_event *ev) {
        if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))
            return true;
        for (const Watched &w : watched)
            if (w.wd == ev->wd && ev->len > 0)
                for (const auto &[name, mask] : w.names)
                    if ((ev->mask & mask) && name == ev->name)
                        return true;
        return false;
    };
    bool gone = false, changed = false;
    int timeout = -1;
    for (int waited = 0; waited < 1000;) {
        pollfd p{in, POLLIN, 0};
        int n = poll(&p, 1, timeout);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // quiet again
        ssize_t got = read(in, buf, sizeof buf);
        if (got <= 0)
            break;
        for (ssize_t at = 0; at < got;) {
            const auto *ev = reinterpret_cast<const inotify_event *>(buf + at);
            if (relevant(ev)) {
                changed = true;
                const uint32_t self = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;
                if (ev->wd == watched.front().wd && (ev->mask & self))
                    gone = true;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
        if (gone)
            return false;
        if (changed) {
            timeout = 100;
            waited += timeout;
        }
    }
    return true;
}

// The table again on each change the daemon makes, until interrupted or
// the output is closed.
int watch(const Options &opts, const StatusArgs &a)
{
    std::string root = root_of(opts);
    {
        // A clear refusal for a root that is not one.
        tqc::Registry reg(root, tqc::Registry::Mode::read_only);
    }
    struct Inotify {
        int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ~Inotify()
        {
            if (fd >= 0)
                close(fd);
        }
        int get() const { return fd; }
    } in;
    if (in.get() < 0)
        throw tqc::Error(TQDS_EIO, std::string("cannot watch ") + root + ": " + strerror(errno));
    // Each directory with the names in it that tell of a change: writes to
    // the registry and its write-ahead log (reading them creates and
    // removes the log, which is no change), the history appended to or
    // replaced, the daemon's socket made or removed. A directory rather
    // than the file: SQLite and the daemon replace files.
    const std::string reg_name = tqc::registry_file(root).substr(root.size() + 1);
    std::vector<std::pair<std::string, Watched>> dirs = {
        {root, {-1, {{reg_name, IN_MODIFY}, {reg_name + "-wal", IN_MODIFY}}}},
        {root + "/log", {-1, {{"history", IN_MODIFY | IN_CREATE | IN_MOVED_TO}}}},
        {tqc::run_dir(root), {-1, {{"tqclusterd.sock", IN_CREATE | IN_DELETE | IN_MOVED_TO}}}},
    };
    std::vector<Watched> watched;
    for (auto &[dir, w] : dirs) {
        uint32_t mask = IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_TO |
                        (dir == root ? IN_DELETE_SELF | IN_MOVE_SELF : 0);
        w.wd = inotify_add_watch(in.get(), dir.c_str(), mask);
        if (w.wd < 0 && dir == root)
            throw tqc::Error(TQDS_EIO, "cannot watch " + root + ": " + strerror(errno));
        watched.push_back(std::move(w));
    }
    const bool tty = isatty(STDOUT_FILENO);
    std::string drawn;
    for (bool first = true;;) {
        // The table is made first: a write that changed nothing shown (the
        // daemon's checkpoint of the registry) draws nothing.
        std::ostringstream table;
        std::streambuf *out = std::cout.rdbuf(table.rdbuf());
        try {
            (void)status(opts, a);
        } catch (const tqc::Error &e) {
            table << "tqcluster: " << e.what() << "\n";
        }
        std::cout.rdbuf(out);
        if (first || table.str() != drawn) {
            char when[32];
            time_t now = time(nullptr);
            strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", gmtime(&now));
            // On a terminal the screen is drawn anew; else each table
            // follows the last one after an empty line.
            drawn = table.str();
            std::cout << (tty ? "\033[H\033[2J" : first ? "" : "\n") << "tqcluster status at "
                      << when << " (changes redraw it; Ctrl-C ends)\n"
                      << drawn << std::flush;
            first = false;
        }
        if (!std::cout)
            return 0;
        if (!wait_for_change(in.get(), watched)) {
            std::cerr << "tqcluster: " << root << " was removed\n";
            return 1;
        }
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
    cmd->add_flag("--wide", a->wide, "every column, nothing cut to the terminal's width");
    cmd->add_flag("--watch", a->watch,
                  "draw the table again on each change the node daemon makes, until interrupted")
        ->excludes("--json");
    // With NAME (and no --json) the exit status is the resource's state; a
    // status that cannot be told (no registry, no such resource, no
    // permission) is exit_unknown, also with --json.
    cmd->callback([&opts, a] {
        try {
            opts.exit_code = a->watch ? watch(opts, *a) : status(opts, *a);
        } catch (const tqc::Error &e) {
            std::cerr << "tqcluster: " << e.what() << "\n";
            opts.exit_code = exit_unknown;
        }
    });
}

}  // namespace tqcli
