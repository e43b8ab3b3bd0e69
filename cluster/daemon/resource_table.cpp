// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon's table of resources.
#include "resource_table.h"

namespace tqc::daemon {

namespace {

// The fallback serves both a property the type does not declare and one without an effective
// value.
int int_property(const TypeDecl &type, const Resource &r, const char *name, int fallback) {
    const PropDecl *d = type.find(name);
    auto v = d ? effective_value(*d, r) : std::nullopt;
    return v ? parse_int(*v) : fallback;
}

// Leaves st, report and stored_sum alone. As stale is cleared last, a stale entry stays stale if
// limits_of throws.
void fill(Registry &reg, const Resource &r, ResourceEntry &e) {
    e.group = r.group;
    e.type = r.type;
    e.limits = limits_of(reg, r);
    e.stale = false;
}

}  // namespace

RecoveryLimits limits_of(Registry &reg, const Resource &r) {
    auto type = reg.find_type(r.type);
    if (!type)
        return {};
    // The values are matched to the fields of RecoveryLimits by position, so their order must
    // follow the struct.
    return {int_property(*type, r, "Retry_count", 2), int_property(*type, r, "Retry_interval", 370),
            int_property(*type, r, "Start_timeout", 300)};
}

// Ignores stale, so group, type and limits may be out of date. The pointer holds until its row is
// erased, as map nodes do not move.
ResourceEntry *ResourceTable::find(const std::string &name) {
    auto it = rows_.find(name);
    return it == rows_.end() ? nullptr : &it->second;
}

ResourceEntry *ResourceTable::get(Registry &reg, const std::string &name, bool reread_state) {
    auto it = rows_.find(name);
    if (it != rows_.end() && !it->second.stale)
        return &it->second;
    auto r = reg.find_resource(name);
    if (!r) {
        if (it != rows_.end())
            rows_.erase(it);
        return nullptr;
    }
    // A new row always reads its stored state. A stale one keeps the state in memory, which may be
    // newer than the registry's, unless reread_state is set.
    if (it == rows_.end()) {
        ResourceEntry e;
        e.st = StateStore(reg).get(name);
        if (auto last = reg.last_fm_report(name)) {
            e.report = last;
            e.stored_sum = last->sum;
        }
        it = rows_.emplace(name, std::move(e)).first;
    } else if (reread_state) {
        it->second.st = StateStore(reg).get(name);
    }
    fill(reg, *r, it->second);
    return &it->second;
}

// Rows known and not stale are left as they are, and rows whose resource is no longer listed are
// not removed here.
void ResourceTable::load(Registry &reg) {
    reg.snapshot([&] {
        for (const auto &r : reg.resources())
            (void)get(reg, r.name);
    });
}

void ResourceTable::mark_stale() {
    for (auto &[name, e] : rows_)
        e.stale = true;
}

}  // namespace tqc::daemon
