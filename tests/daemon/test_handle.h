// SPDX-License-Identifier: GPL-2.0-or-later
// A resource handle for the process-monitor tests: the accessors of
// handle_access.h over fixed values, without the registry.
#pragma once

#include <map>
#include <string>

#include "tqds.h"

struct tqds_handle {
    std::string root, resource, group, type, method_dir;
    std::map<std::string, int> ints;
};
