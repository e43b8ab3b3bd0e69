// SPDX-License-Identifier: GPL-2.0-or-later
// commands.h - the command groups of tqcluster.
//
// main.cpp builds the CLI11 application and calls one register_* function
// per command group; each group lives in its own cmd_*.cpp. A command
// reports a refusal by throwing tqc::Error, which main prints as
// "tqcluster: <message>" with exit status 1; a refused command has changed
// nothing (every change is one registry transaction). A command line that
// does not parse exits exit_usage after one line of usage; a command whose
// exit status says more than success (status NAME) sets Options::exit_code.
#pragma once

#include <CLI/CLI.hpp>
#include <climits>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "registry.h"
#include "status_layout.h"

namespace tqcli {

struct Options {
    std::string root;   // --root; empty: TQCLUSTER_ROOT or the default
    int exit_code = 0;  // of a command that succeeded
};

inline constexpr int exit_usage = 2;

// "usage: tqcluster resource create NAME --group GROUP --type TYPE [options]"
// for a command of the application.
std::string usage_line(const CLI::App &cmd);

// A check of an option that takes a whole number from min to max: any
// other value is refused as "<says>, not '<value>'", e.g. "-n takes a
// number of lines, not 'abc'".
CLI::Validator whole_number(const std::string &says, int min = 0, int max = INT_MAX);

// The root in effect for this run.
std::string root_of(const Options &opts);

void register_init(CLI::App &app, Options &opts);
void register_type(CLI::App &app, Options &opts);
void register_resource(CLI::App &app, Options &opts);
void register_status(CLI::App &app, Options &opts);
void register_daemon(CLI::App &app, Options &opts);
void register_log(CLI::App &app, Options &opts);
void register_names(CLI::App &app, Options &opts);
void register_agent(CLI::App &app, Options &opts);
void register_history(CLI::App &app, Options &opts);
void register_explain(CLI::App &app, Options &opts);
// After register_resource: unmanage, manage, enable, disable on `resource`.
void register_maintenance(CLI::App &app, Options &opts);

// A resource as JSON: name, group, type, status, status_message, status_at,
// properties (effective values, typed; null when unset) and last_probe
// ({sum, elapsed_ms, at} or null).
// type: r's type when the caller has it at hand (read from the registry
// otherwise).
nlohmann::json resource_json(tqc::Registry &reg, const tqc::Resource &r,
                             const tqc::TypeDecl *type = nullptr);

// The resource's properties as resource_json shows them.
nlohmann::json properties_json(const tqc::TypeDecl &type, const tqc::Resource &r);

// JSON text for output. Property values are stored as given, so bytes that
// are not UTF-8 are shown as U+FFFD rather than refused.
inline std::string json_text(const nlohmann::json &j)
{
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Extra content for `tqcluster status`: called once per listing, inside its
// registry snapshot, for the function then called for every resource shown
// with its row to complete, the keys to add to its JSON object and the
// line shown under it to append to (what it reads, it reads once for all of
// them).
using StatusRowExtension =
    std::function<void(const tqc::Resource &, StatusRow &, nlohmann::json &, std::string &)>;
using StatusExtension = std::function<StatusRowExtension(tqc::Registry &)>;
void add_status_extension(StatusExtension ext);

}  // namespace tqcli
