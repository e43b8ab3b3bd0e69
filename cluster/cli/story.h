// SPDX-License-Identifier: GPL-2.0-or-later
// story.h - the commands that tell a resource's story (history, explain)
// and the operator's flags (resource unmanage/manage/enable/disable).
#pragma once

#include <cstdint>
#include <string>

#include "explain.h"
#include "registry.h"

namespace tqcli {

// ms since the epoch of a --since value: a duration back from now_ms
// ("90s", "15m", "2h", "3d") or a UTC time as history prints it
// (2024-05-01T12:00:00[.123][Z]). Throws TQDS_EINVAL otherwise.
int64_t parse_since(const std::string &when, int64_t now_ms);

// What explain shows of resource name: the registry's view, plus the
// process-monitor restarts when a daemon serves root. Throws
// TQDS_ENORESOURCE for an unknown resource.
tqc::ExplainSnapshot explain_snapshot(tqc::Registry &reg, const std::string &root, const std::string &name);

}  // namespace tqcli
