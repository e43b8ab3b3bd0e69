// SPDX-License-Identifier: GPL-2.0-or-later
// tag_file.h - the process monitor's per-tag state files (<root>/run/pmf):
// one "key=value" line per field, backslash and newline escaped. The daemon
// writes and adopts them; `tqcluster agent` reads them when no daemon runs.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tqc {

// A value as it is written: "\" as "\\", a newline as "\n".
std::string tag_file_escape(std::string_view v);
// The fields of one state file; empty when it cannot be read.
std::map<std::string, std::string> read_tag_file(const std::string &path);
// The state files in dir (not "." or "..", nor a temporary "*.tmp" being
// written); empty when dir cannot be read.
std::vector<std::string> tag_file_names(const std::string &dir);

}  // namespace tqc
