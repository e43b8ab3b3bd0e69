// SPDX-License-Identifier: GPL-2.0-or-later
// tqcluster log [-f] [-n N] [NAME]: the framework log, optionally only the
// lines of one resource, optionally following it as it grows.
#include <cstdint>
#include <deque>
#include <iostream>

#include "commands.h"
#include "error.h"
#include "log_follow.h"

namespace tqcli {
namespace {

struct LogArgs {
    std::string name;
    bool follow = false;
    int lines = -1;  // -1: every line (10 when following)
};

void show_log(const Options &opts, const LogArgs &a)
{
    if (!a.name.empty() && !tqc::valid_name(a.name))
        throw tqc::Error(TQDS_EINVAL, "invalid resource name '" + a.name + "'");
    std::string root = root_of(opts);
    {
        // A clear refusal for a root that is not one.
        tqc::Registry reg(root, tqc::Registry::Mode::read_only);
    }
    LogFollower log(tqc::log_file(root));
    auto wanted = [&](const std::string &line) {
        return a.name.empty() || log_line_resource(line) == a.name;
    };
    size_t keep = a.lines >= 0 ? static_cast<size_t>(a.lines) : a.follow ? 10 : SIZE_MAX;
    // The last lines wanted of what is there now, at most keep of them.
    std::deque<std::string> last;
    log.read_lines([&](std::string &&line) {
        if (!wanted(line) || keep == 0)
            return;
        if (keep == SIZE_MAX) {
            std::cout << line << "\n";
            return;
        }
        if (last.size() == keep)
            last.pop_front();
        last.push_back(std::move(line));
    });
    for (const auto &line : last)
        std::cout << line << "\n";
    std::cout << std::flush;
    while (a.follow) {
        log.wait(1000);
        bool any = false;
        log.read_lines([&](std::string &&line) {
            if (wanted(line)) {
                std::cout << line << "\n";
                any = true;
            }
        });
        if (any)
            std::cout << std::flush;
        if (!std::cout)
            return;  // the reader went away
    }
}

}  // namespace

void register_log(CLI::App &app, Options &opts)
{
    auto a = std::make_shared<LogArgs>();
    auto *cmd = app.add_subcommand("log", "show the framework log, optionally of one resource");
    cmd->add_option("NAME", a->name, "only the lines of this resource");
    cmd->add_flag("-f,--follow", a->follow, "keep showing lines as they are written");
    cmd->add_option("-n,--lines", a->lines, "only the last N lines (10 with --follow)")
        ->check(whole_number("-n takes a number of lines"));
    cmd->callback([&opts, a] { show_log(opts, *a); });
}

}  // namespace tqcli
