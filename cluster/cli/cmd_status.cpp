// tqcluster status [NAME] [--json]
#include <iostream>

#include "commands.h"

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

void status(const Options &opts, const StatusArgs &a)
{
    tqc::Registry reg(root_of(opts), tqc::Registry::Mode::read_only);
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
        if (a.json)
            all.push_back(std::move(obj));
        else
            std::cout << line << "\n";
    }
    if (!a.json)
        return;
    if (a.name.empty())
        std::cout << nlohmann::json{{"resources", all}}.dump(2) << "\n";
    else
        std::cout << all[0].dump(2) << "\n";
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
