// SPDX-License-Identifier: GPL-2.0-or-later
// tqcluster history [NAME] [--since WHEN] [-n N] [-f] [--json]: the story
// of every resource, or of one, newest last, as the node daemon keeps it
// in <root>/log/history (history_log.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <iostream>

#include "commands.h"
#include "error.h"
#include "history_log.h"
#include "log_follow.h"
#include "story.h"

namespace tqcli {
namespace {

struct HistoryArgs {
    std::string name, since;
    int lines = -1;
    bool follow = false, json = false;
};

}  // namespace

// ms since the epoch of WHEN: a duration back from now ("90s", "15m", "2h",
// "3d") or a UTC time as history prints it (2024-05-01T12:00:00[.123][Z]).
// Throws TQDS_EINVAL for anything else.
int64_t parse_since(const std::string &when, int64_t now_ms)
{
    auto bad = [&] {
        return tqc::Error(TQDS_EINVAL, "--since: '" + when +
                                           "' is neither a duration (90s, 15m, 2h, 3d) nor a time "
                                           "(2024-05-01T12:00:00Z)");
    };
    if (when.empty())
        throw bad();
    size_t digits = when.find_first_not_of("0123456789");
    if (digits > 0 && digits != std::string::npos && digits + 1 == when.size() && digits <= 9) {
        int64_t n = std::stoll(when.substr(0, digits));
        int64_t unit = 0;
        switch (when.back()) {
        case 's': unit = 1000; break;
        case 'm': unit = 60 * 1000; break;
        case 'h': unit = 3600 * 1000; break;
        case 'd': unit = 24 * 3600 * 1000; break;
        default: throw bad();
        }
        return now_ms - n * unit;
    }
    std::tm tm{};
    const char *rest = strptime(when.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (!rest)
        throw bad();
    int64_t ms = 0;
    if (*rest == '.') {
        ++rest;
        int digits_seen = 0;
        for (; *rest >= '0' && *rest <= '9'; ++rest)
            if (digits_seen++ < 3)
                ms = ms * 10 + (*rest - '0');
        if (digits_seen == 0)
            throw bad();
        for (; digits_seen < 3; ++digits_seen)
            ms *= 10;
    }
    if (*rest == 'Z')
        ++rest;
    if (*rest)
        throw bad();
    return static_cast<int64_t>(timegm(&tm)) * 1000 + ms;
}

namespace {

bool ends_cut_short(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st{};
    char last = '\n';
    if (fstat(fd, &st) == 0 && st.st_size > 0)
        (void)pread(fd, &last, 1, st.st_size - 1);
    (void)::close(fd);
    return last != '\n';
}

void show_history(const Options &opts, const HistoryArgs &a)
{
    if (!a.name.empty() && !tqc::valid_name(a.name))
        throw tqc::Error(TQDS_EINVAL, "invalid resource name '" + a.name + "'");
    int64_t since = a.since.empty() ? 0 : parse_since(a.since, tqc::now_ms());
    std::string root = root_of(opts);
    {
        // A clear refusal for a root that is not one.
        tqc::Registry reg(root, tqc::Registry::Mode::read_only);
    }
    std::string path = tqc::history_file(root);
    LogFollower file(path);
    // A line of the resource holds its name as a JSON string, and a valid
    // name needs no escaping: lines without it are not parsed at all.
    std::string needle = a.name.empty() ? std::string() : '"' + a.name + '"';
    // The daemon rewrites the file whole when it trims it: a follower then
    // reads it again from its start, and ids tell what was shown already.
    int64_t shown = 0;
    size_t skipped = 0, skipped_told = 0;
    auto take = [&](std::string_view line, std::vector<tqc::HistoryEvent> &into) {
        if (!needle.empty() && line.find(needle) == std::string_view::npos)
            return;
        tqc::HistoryEvent e;
        if (!tqc::parse_history_line(line, e)) {
            ++skipped;
            return;
        }
        if (e.id > shown && (a.name.empty() || e.resource == a.name) && e.at >= since)
            into.push_back(std::move(e));
    };
    std::vector<tqc::HistoryEvent> found;
    if (a.lines >= 0) {
        // Only the last N are shown: parsed from the end until there are N.
        std::vector<std::string> raw;
        file.read_lines([&](std::string &&line) {
            if (needle.empty() || line.find(needle) != std::string::npos)
                raw.push_back(std::move(line));
        });
        for (auto it = raw.rbegin(); it != raw.rend() && found.size() < static_cast<size_t>(a.lines); ++it)
            take(*it, found);
        std::reverse(found.begin(), found.end());
    } else {
        file.read_lines([&](std::string &&line) { take(line, found); });
    }
    // A last line without its newline is an event cut short (the daemon
    // writes each whole, with the newline): waited for when following,
    // else counted with the skipped ones.
    if (!a.follow && ends_cut_short(path))
        ++skipped;
    auto print = [&](const std::vector<tqc::HistoryEvent> &events, bool as_array) {
        if (a.json && as_array) {
            nlohmann::json arr = nlohmann::json::array();
            for (const auto &e : events)
                arr.push_back(tqc::history_json(e));
            std::cout << json_text(arr) << "\n";
        } else {
            std::string out;
            for (const auto &e : events) {
                out += a.json ? tqc::history_json(e).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                              : tqc::format_history(e);
                out += '\n';
            }
            std::cout << out;
        }
        for (const auto &e : events)
            shown = std::max(shown, e.id);
        std::cout << std::flush;
        // Said on standard error, so that the output stays what it was.
        if (skipped > skipped_told) {
            size_t n = skipped - skipped_told;
            std::cerr << "tqcluster: " << n << (n == 1 ? " line" : " lines") << " of " << path
                      << (n == 1 ? " is not an event" : " are not events") << ", skipped\n";
            skipped_told = skipped;
        }
    };
    // Followed as JSON: one object a line, so that each arrives whole.
    print(found, !a.follow);
    while (a.follow && std::cout) {
        file.wait(1000);
        found.clear();
        file.read_lines([&](std::string &&line) { take(line, found); });
        if (!found.empty() || skipped > skipped_told)
            print(found, false);
    }
}

}  // namespace

void register_history(CLI::App &app, Options &opts)
{
    auto a = std::make_shared<HistoryArgs>();
    auto *cmd = app.add_subcommand("history",
                                   "show what happened to the resources, or to one: state changes and why, "
                                   "recoveries, restarts, method runs, operator commands");
    cmd->add_option("NAME", a->name, "only this resource");
    cmd->add_option("--since", a->since, "only events since a time (2024-05-01T12:00:00Z) or for a duration back (15m, 2h, 3d)");
    cmd->add_option("-n,--lines", a->lines, "only the last N events")->check(whole_number("-n takes a number of events"));
    cmd->add_flag("-f,--follow", a->follow, "keep showing events as they happen");
    cmd->add_flag("--json", a->json, "as JSON (one object a line with --follow)");
    cmd->callback([&opts, a] { show_history(opts, *a); });
}

}  // namespace tqcli
