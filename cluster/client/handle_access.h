// SPDX-License-Identifier: LGPL-2.1-or-later
// handle_access.h - what the parts of libtqds read from a resource handle.
//
// The handle itself (its layout, how tqds_initialize fills it) belongs to
// the registry side of libtqds; the process-monitor side of libtqds uses
// only these accessors, so the two sides stay independent.
#pragma once

#include <string>
#include <string_view>

#include "tqds.h"

namespace tqc {

// The cluster root directory the handle was opened under.
std::string_view handle_root(tqds_handle_t handle);
// Names of the resource, its group and its type.
std::string_view handle_resource(tqds_handle_t handle);
std::string_view handle_group(tqds_handle_t handle);
std::string_view handle_type(tqds_handle_t handle);
// Directory holding the type's method programs.
std::string_view handle_method_dir(tqds_handle_t handle);
// An int-valued property (standard or extension, proposed values included),
// or fallback when it is unset.
int handle_int_property(tqds_handle_t handle, std::string_view name,
                        int fallback);

}  // namespace tqc
