// SPDX-License-Identifier: GPL-2.0-or-later
// lifecycle_internal.h - what the operation files of the daemon share.
#pragma once

#include <string>
#include <vector>

#include "proto.h"

namespace tqc::daemon {

inline constexpr const char *kAdopted = "Adopted by a restarted daemon";
inline constexpr const char *kStorageType = "ORVT.Volwarden";

// How a run ended, as the operator reads it.
std::string outcome(int code, int exit_status, const std::string &method);
std::string code_text(int code);

// The first of the resource's mount points that is not mounted here, or
// empty when all are (or it has none). reg: to read its properties.
std::string unmounted_point(Registry &reg, const std::string &resource);

}  // namespace tqc::daemon
