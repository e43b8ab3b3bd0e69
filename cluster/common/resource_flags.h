// SPDX-License-Identifier: GPL-2.0-or-later
// resource_flags.h - what an operator decided about a resource beyond its
// properties: left alone for maintenance (unmanaged), and brought online
// by the node daemon after a boot (enabled).
//
// Kept in the registry table resource_flags, made on the first write; a
// resource without a row (or a registry without the table) is managed and
// not enabled. Rows go with their resource. Failures throw tqc::Error as
// the Registry does.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tqc {

class Registry;

struct ResourceFlags {
    bool unmanaged = false;
    bool enabled = false;
    bool operator==(const ResourceFlags &) const = default;
};

ResourceFlags load_flags(Registry &reg, std::string_view resource);
// Every resource that has a row.
std::map<std::string, ResourceFlags> load_all_flags(Registry &reg);
// Writes the row (in one transaction of its own unless inside one).
void store_flags(Registry &reg, std::string_view resource, const ResourceFlags &f);

}  // namespace tqc
