// SPDX-License-Identifier: LGPL-2.1-or-later
// Resource status and the storage-dependency check.
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "daemon_conn.h"
#include "error.h"
#include "handle.h"
#include "mounts.h"
#include "proto.h"
#include "registry.h"

namespace {

// Compared exactly with a dependency's type, and also the name under which the type's declaration
// is looked up.
constexpr const char *storage_type = "ORVT.Volwarden";

// "/a/b/" and "/a/b" name the same mount point.
std::string normalized(std::string path)
{
    // The size test keeps the root directory: "/a/b//" becomes "/a/b", but "/" stays "/" instead
    // of turning into an empty string.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

}  // namespace

extern "C" {

int tqha_resource_setstatus(const char *resource, const char *group, int status,
                            const char *message)
{
    if (!resource || !group)
        return TQDS_EINVAL;
    try {
        const std::string root = tqc::root_dir();
        std::string text;
        {
            tqc::Registry reg(root, tqc::Registry::Mode::read_only, 64);
            auto r = reg.find_resource(resource);
            if (!r || r->group != group)
                return TQDS_ENORESOURCE;
            // A value of a password property never reaches the registry.
            std::vector<std::string> secrets;
            for (const auto &[name, value] : r->props)
                if (tqc::is_secret_name(name))
                    secrets.push_back(value);
            text = tqc::mask_values(message ? message : "", secrets);
        }
        // The daemon that serves the root writes it behind its memory, so
        // that a locked or full registry does not hold the method up. One
        // that does not know the request is older than this library; one
        // that does not answer within the registry's own busy timeout is
        // stopped or hung.
        std::string reply;
        const std::string frame = tqc::proto::Writer(tqc::proto::Msg::ResourceStatus)
                                      .str(resource)
                                      .str(group)
                                      .i32(status)
                                      .str(text)
                                      .frame();
        constexpr int kDaemonAnswerS = 5;
        int rc = tqc::KeptConnection().request(root, frame, reply, kDaemonAnswerS);
        if (rc == 0) {
            tqc::proto::Reader r(reply);
            rc = r.i32();
            if (!r.ok())
                rc = TQDS_EPROTO;
        }
        if (rc != TQDS_EDAEMON && rc != TQDS_EPROTO && rc != TQDS_ETIMEDOUT)
            return rc;
        // No daemon answers for the root: written here.
        tqc::Registry reg(root, tqc::Registry::Mode::read_write, 64);
        rc = 0;
        reg.transaction([&] {
            auto r = reg.find_resource(resource);
            if (!r || r->group != group) {
                rc = TQDS_ENORESOURCE;
                return;
            }
            reg.set_status(resource, status, text);
        });
        return rc;
    } catch (const tqc::Error &e) {
        tqc::log_message(LOG_ERR, std::string("tqha_resource_setstatus: ") + e.what());
        return e.code();
    } catch (const std::exception &) {
        return TQDS_ENOMEM;
    }
}

// 0 no dependency of the storage type, 1 one in another group, 2 one not
// online (on a single node: online nowhere), 3 all online but a mount point
// missing here, 4 all online with every mount point mounted here. A storage
// resource is online when its registry status is 0.
int tqds_volw_check(tqds_handle_t h, int *status)
{
    if (!h || !status)
        return TQDS_EINVAL;
    try {
        // Uses the dependency list the handle already holds; unlike the property getters, this
        // makes no refresh() call first.
        tqds_handle::Prop *deps = h->find("Resource_dependencies");
        tqds_strarr_t *names = deps && deps->kind == tqc::Kind::stringarray
                                   ? h->array(*deps)
                                   : nullptr;
        int result = 0;
        if (names && names->count > 0) {
            // Opened only when there are dependencies, so an empty or unset list yields 0 without
            // another registry connection.
            tqc::Registry reg(h->root, tqc::Registry::Mode::read_only, 64);
            bool other_group = false, offline = false, missing_here = false, any = false;
            std::optional<std::set<std::string>> mounts;
            std::optional<tqc::TypeDecl> storage;
            for (int i = 0; i < names->count; ++i) {
                auto dep = reg.find_resource(names->values[i]);
                // Checked before the type, so a missing dependency of whatever type fails the
                // call. The throw lands in the handler below, and *status stays untouched.
                if (!dep)
                    throw tqc::Error(TQDS_ENORESOURCE,
                                     std::string("dependency ") + names->values[i] +
                                         " is no resource");
                if (dep->type != storage_type)
                    continue;
                any = true;
                if (dep->group != h->ctx.group)
                    other_group = true;
                // Mount points of an offline resource are not examined: result 2 outranks 3, so
                // they could not change the answer. The loop still goes on, because a later
                // dependency in another group lowers the result to 1.
                if (dep->status != tqc::status_online) {
                    offline = true;
                    continue;
                }
                // Mount table and type declaration are fetched at the first online storage
                // dependency and reused for the rest, so all of them are judged against one
                // snapshot.
                if (!mounts)
                    mounts = tqc::mounted_here();
                if (!storage)
                    storage = reg.type(storage_type);
                const tqc::PropDecl *decl = storage->find("Mount_points");
                auto points = decl ? tqc::effective_value(*decl, *dep) : std::nullopt;
                // The configured path is normalized before the lookup, so "/data/" is found as
                // "/data". One absent mount point is enough to set the flag.
                for (const auto &mp : tqc::split_list(points.value_or("")))
                    if (!mounts->count(normalized(mp)))
                        missing_here = true;
            }
            // The first matching condition wins, whatever the order of the dependencies. One in
            // another group plus one offline gives 1; one offline plus one online with a missing
            // mount gives 2.
            result = !any ? 0 : other_group ? 1 : offline ? 2 : missing_here ? 3 : 4;
        }
        *status = result;
        return 0;
    } catch (const tqc::Error &e) {
        tqc::log_message(LOG_ERR, std::string("tqds_volw_check: ") + e.what());
        return e.code();
    } catch (const std::exception &) {
        return TQDS_ENOMEM;
    }
}

}  // extern "C"
