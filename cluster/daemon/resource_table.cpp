// SPDX-License-Identifier: GPL-2.0-or-later
// The daemon's table of resources.
#include "resource_table.h"

#include <utility>

namespace tqc::daemon {

namespace {

// Reads one integer property of r as the type declares it; an undeclared property, or one with no
// effective value, gives the fallback.
int int_property(const TypeDecl &type, const Resource &r, const char *name, int fallback) {
    const PropDecl *d = type.find(name);
    auto v = d ? effective_value(*d, r) : std::nullopt;
    return v ? parse_int(*v) : fallback;
}

}  // namespace

// With no type, the struct's own defaults apply: 2 restarts, 370 s and 300 s, the same numbers
// used below as fallbacks, so the two sets must be kept equal.
RecoveryLimits limits_of(const TypeDecl *type, const Resource &r) {
    if (!type)
        return {};
    return {int_property(*type, r, "Retry_count", 2), int_property(*type, r, "Retry_interval", 370),
            int_property(*type, r, "Start_timeout", 300)};
}

RecoveryLimits limits_of(Registry &reg, const Resource &r) {
    auto type = reg.find_type(r.type);
    return limits_of(type ? &*type : nullptr, r);
}

// A type the registry does not have is cached too, as an empty value, so it is looked up once per
// filling of types_. The pointer returned points into types_ and dies with its next clear().
const TypeDecl *ResourceTable::type_of(Registry &reg, const std::string &name) {
    auto it = types_.find(name);
    if (it == types_.end())
        it = types_.emplace(name, reg.find_type(name)).first;
    return it->second ? &*it->second : nullptr;
}

// Sets what comes from the resource row and its type, and leaves the state and report alone. It
// also clears stale, so a caller that wants the entry stale must mark it afterwards.
void ResourceTable::fill(Registry &reg, const Resource &r, ResourceEntry &e) {
    e.group = r.group;
    e.type = r.type;
    e.limits = limits_of(type_of(reg, r.type), r);
    e.stale = false;
}

ResourceEntry *ResourceTable::find(const std::string &name) {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : it->second;
}

// Pointers obtained earlier from find, get or insert for this name dangle after this.
void ResourceTable::forget(const std::string &name) {
    index_.erase(name);
    rows_.erase(name);
}

ResourceEntry *ResourceTable::insert(Registry &reg, const Resource &r) {
    ResourceEntry e;
    e.st = StateStore(reg).get(r.name);
    if (auto last = reg.last_fm_report(r.name)) {
        e.report = last;
        e.stored_sum = last->sum;
    }
    // index_ points into rows_, so the entry is stored first and filled in place.
    ResourceEntry *p = &rows_.insert_or_assign(r.name, std::move(e)).first->second;
    index_[r.name] = p;
    fill(reg, r, *p);
    return p;
}

// A fresh entry is returned without touching the registry. A stale one is refreshed in place, or
// dropped with a null result when its row is gone.
ResourceEntry *ResourceTable::get(Registry &reg, const std::string &name, bool reread_state) {
    ResourceEntry *e = find(name);
    if (e && !e->stale)
        return e;
    auto r = reg.find_resource(name);
    if (!r) {
        if (e)
            forget(name);
        return nullptr;
    }
    if (!e)
        return insert(reg, *r);
    if (reread_state)
        e->st = StateStore(reg).get(name);
    types_.clear();  // a type read now, not at the last sync
    fill(reg, *r, *e);
    return e;
}

void ResourceTable::load(Registry &reg) {
    reg.snapshot([&] {
        types_.clear();
        rev_ = reg.revision();
        std::unordered_map<std::string, ResourceEntry *> seen;
        for (const auto &r : reg.resources()) {
            ResourceEntry *e = find(r.name);
            if (!e || e->stale)
                e = e ? (fill(reg, r, *e), e) : insert(reg, r);
            seen.emplace(r.name, e);
        }
        // With a and b held and b and c in the registry, a goes, b keeps its address and c is new.
        // Until the next line index_ still points at the erased rows.
        std::erase_if(rows_, [&](const auto &row) { return !seen.count(row.first); });
        index_ = std::move(seen);
        types_.clear();
    });
}

size_t ResourceTable::sync(Registry &reg) {
    size_t touched = 0;
    reg.snapshot([&] {
        const int64_t now = reg.revision();
        if (rev_ < 0 || now - rev_ >= Registry::kRemovalsKept) {
            // Never read, or so far behind that removals are forgotten.
            for (auto &[name, e] : rows_)
                e.stale = true;
            // load takes a snapshot inside this one, and sets rev_ itself.
            load(reg);
            touched = rows_.size();
            return;
        }
        if (now == rev_)
            return;
        types_.clear();
        for (const auto &r : reg.resources_since(rev_)) {
            if (ResourceEntry *e = find(r.name)) {
                // Properties now; the state row at its next use, when no
                // operation of the daemon's is in flight.
                fill(reg, r, *e);
                // Has to follow fill, which resets the flag.
                e->stale = true;
            } else {
                insert(reg, r);
            }
            ++touched;
        }
        // A name removed and created again since rev_ is still in the registry, so its entry
        // stays.
        for (const auto &name : reg.removed_since(rev_))
            if (find(name) && !reg.find_resource(name)) {
                forget(name);
                ++touched;
            }
        types_.clear();
        // Moved last: if a read above throws, the next sync goes over the same changes again.
        rev_ = now;
    });
    return touched;
}

}  // namespace tqc::daemon
