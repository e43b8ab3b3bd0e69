// SPDX-License-Identifier: GPL-2.0-or-later
// boot.h - which boot of the machine this is.
#pragma once

#include <string>

namespace tqc {

// The kernel's boot id (/proc/sys/kernel/random/boot_id, without the
// newline). TQCLUSTER_BOOT_ID, when set and not empty, takes its place, so a
// test can make a daemon believe the machine was restarted. Empty when
// neither can be read.
std::string current_boot_id();

}  // namespace tqc
