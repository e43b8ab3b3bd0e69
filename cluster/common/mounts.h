// SPDX-License-Identifier: GPL-2.0-or-later
// mounts.h - the mount points of this process's mount namespace.
#pragma once

#include <set>
#include <string>

namespace tqc {

// The fifth field of every line of /proc/self/mountinfo, with the kernel's
// octal escapes (\040 for a space) undone; empty when it cannot be read.
std::set<std::string> mounted_here();

}  // namespace tqc
