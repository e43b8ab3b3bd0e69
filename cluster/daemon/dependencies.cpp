// SPDX-License-Identifier: GPL-2.0-or-later
// The dependency check of an online request.
#include "dependencies.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "mounts.h"

namespace tqc::daemon {

namespace {

constexpr const char *storage_type = "ORVT.Volwarden";

// Strips trailing slashes so that a configured "/data//" becomes "/data" before it is looked up
// among the mounts.
std::string normalized(std::string path) {
    // The size test keeps the root path "/" from being reduced to an empty string.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

}  // namespace

// Walks the dependencies in order and stops at the first one that rules out going online. Names
// collected earlier stay in to_start, so a result with a refusal can still hold a partial list.
DependencyCheck check_dependencies(Registry &reg, const Resource &r,
                                   bool (*faulted)(Registry &, const std::string &)) {
    DependencyCheck c;
    TypeDecl type = reg.type(r.type);
    const PropDecl *decl = type.find("Resource_dependencies");
    // If the type does not declare the property, the list is empty and the check passes with
    // nothing to start.
    auto value = decl ? effective_value(*decl, r) : std::nullopt;
    std::set<std::string> mounts;
    bool mounts_read = false;
    // The first mount point of a storage dependency not mounted here.
    auto unmounted = [&](const Resource &dep) -> std::string {
        // The mount table is read at most once per check, on first need, so every storage
        // dependency is judged against the same snapshot.
        if (!mounts_read) {
            mounts = tqc::mounted_here();
            mounts_read = true;
        }
        TypeDecl storage = reg.type(storage_type);
        const PropDecl *mp = storage.find("Mount_points");
        auto points = mp ? effective_value(*mp, dep) : std::nullopt;
        for (const auto &point : split_list(points.value_or("")))
            if (!mounts.count(normalized(point)))
                return point;
        // An empty result means nothing is missing, which also covers storage without any mount
        // points.
        return {};
    };
    for (const auto &name : split_list(value.value_or(""))) {
        auto dep = reg.find_resource(name);
        if (!dep) {
            c.refusal = r.name + " depends on " + name + ", which is not a resource of this node";
            return c;
        }
        const bool storage = dep->type == storage_type;
        if (dep->status != status_online) {
            // Tested before the mounts, so faulted storage is reported as faulted even if its file
            // systems are absent too.
            if (faulted(reg, name)) {
                c.refusal = r.name + " depends on " + name + ", which is faulted ('tqcluster resource clear " +
                            name + "' first)";
                return c;
            }
            // Storage comes online only where its file systems are.
            if (std::string point = storage ? unmounted(*dep) : std::string(); !point.empty()) {
                c.refusal = r.name + " depends on storage " + name + ", which cannot come online on this node: " +
                            point + " is not mounted";
                return c;
            }
            c.to_start.push_back(name);
            continue;
        }
        if (!storage)
            continue;
        // An online status alone does not satisfy a storage dependency: one missing mount refuses
        // the request, and the resource is not queued for a start.
        if (std::string point = unmounted(*dep); !point.empty()) {
            c.refusal = r.name + " depends on storage " + name + ", which is not online on this node: " + point +
                        " is not mounted";
            return c;
        }
    }
    return c;
}

}  // namespace tqc::daemon
