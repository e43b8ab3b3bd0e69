// SPDX-License-Identifier: GPL-2.0-or-later
#include "history_log.h"

#include "registry.h"

namespace tqc {

// Only builds the path; nothing is created or opened.
std::string history_file(const std::string &root) { return root + "/log/history"; }

std::string history_line(const HistoryEvent &e)
{
    nlohmann::json j{{"id", e.id}, {"at", e.at}, {"resource", e.resource},
                     {"kind", e.kind}, {"text", e.text}};
    // Empty data is left out to keep lines short. The parser then leaves the default empty object,
    // so the event reads back the same.
    if (e.data.is_object() && !e.data.empty())
        j["data"] = e.data;
    // One event is one line whatever the texts hold: dump escapes control
    // characters, and invalid UTF-8 is replaced rather than refused.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool parse_history_line(std::string_view line, HistoryEvent &e)
{
    // With exceptions off, broken JSON gives a discarded value, which is not an object and so
    // fails the next test. A half-written last line is refused this way.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object())
        return false;
    // Types are checked before any get(), which would throw on a mismatch. A number such as 1.0 is
    // not an integer here.
    auto num = [&](const char *k) { return j.contains(k) && j[k].is_number_integer(); };
    auto str = [&](const char *k) { return j.contains(k) && j[k].is_string(); };
    if (!num("id") || !num("at") || !str("resource") || !str("kind") || !str("text"))
        return false;
    HistoryEvent out;
    out.id = j["id"].get<int64_t>();
    out.at = j["at"].get<int64_t>();
    out.resource = j["resource"].get<std::string>();
    out.kind = j["kind"].get<std::string>();
    out.text = j["text"].get<std::string>();
    if (j.contains("data") && j["data"].is_object())
        out.data = std::move(j["data"]);
    // Assigned only after every check has passed, which keeps e untouched on failure.
    e = std::move(out);
    return true;
}

std::string format_history(const HistoryEvent &e)
{
    std::string line = format_time_ms(e.at);
    line += "  ";
    // The dash holds the column for the daemon's own events, which have no resource.
    line += e.resource.empty() ? "-" : e.resource;
    line += "  ";
    line += e.kind;
    line += "  ";
    line += e.text;
    return line;
}

nlohmann::json history_json(const HistoryEvent &e)
{
    nlohmann::json j{{"id", e.id},     {"at", e.at},         {"time", format_time_ms(e.at)},
                     {"resource", e.resource}, {"kind", e.kind}, {"text", e.text}};
    // The event's own fields win: a data key named "id" or "time" is skipped, not written over
    // them.
    if (e.data.is_object())
        for (const auto &[k, v] : e.data.items())
            if (!j.contains(k))
                j[k] = v;
    return j;
}

}  // namespace tqc
