// SPDX-License-Identifier: GPL-2.0-or-later
#include "test_handle.h"

#include "handle_access.h"

namespace tqc {

// Returns views into the strings held by the handle itself, so a view is valid only while its
// handle lives and that string is unchanged.
std::string_view handle_root(tqds_handle_t h) { return h->root; }
std::string_view handle_resource(tqds_handle_t h) { return h->resource; }
std::string_view handle_group(tqds_handle_t h) { return h->group; }
std::string_view handle_type(tqds_handle_t h) { return h->type; }
std::string_view handle_method_dir(tqds_handle_t h) { return h->method_dir; }

int handle_int_property(tqds_handle_t h, std::string_view name, int fallback) {
    auto it = h->ints.find(std::string(name));
    // A stored 0 comes back as 0; fallback is for absent names.
    return it == h->ints.end() ? fallback : it->second;
}

}  // namespace tqc
