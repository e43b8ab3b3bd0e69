// SPDX-License-Identifier: LGPL-2.1-or-later
// Process-monitor calls of libtqds: each is one request to the node daemon
// of the handle's root (daemon_conn.h), which starts on demand.
#include <string>

#include "daemon_conn.h"
#include "handle_access.h"
#include "proto.h"
#include "tqds.h"

namespace {

using tqc::proto::Msg;
using tqc::proto::Writer;

// Retry settings when the resource sets none.
constexpr int kDefaultRetryCount = 2;
// Used by both tqds_pmf_start and tqds_pmf_restart_fm, so an unset property means the same in
// either request.
constexpr int kDefaultRetryInterval = 300;

std::string root_of(tqds_handle_t h) { return tqc::cluster_root(tqc::handle_root(h)); }

// Begins a request about one monitored instance. The tag (resource name, kind, instance) goes in
// first; callers append further fields after it, in the order the receiver reads them.
Writer tag_request(Msg type, tqds_handle_t h, int kind, int instance) {
    Writer w(type);
    tqc::proto::put_tag(w, {std::string(tqc::handle_resource(h)), kind, instance});
    return w;
}

// The null check on h has to come first, since the resource name is read from the handle.
// Instances count from 0.
bool valid_tag(tqds_handle_t h, int kind, int instance) {
    return h && (kind == TQDS_PMF_SVC || kind == TQDS_PMF_FM) && instance >= 0 &&
           !tqc::handle_resource(h).empty();
}

}  // namespace

extern "C" {

// A depth of -1 is the lowest accepted, and an empty command is refused like a null one. Names,
// method directory and retry settings are read from the handle and travel in the request itself.
int tqds_pmf_start(tqds_handle_t h, int kind, int instance, const char *command, int depth) {
    if (!valid_tag(h, kind, instance) || !command || !*command || depth < -1)
        return TQDS_EINVAL;
    tqc::proto::PmfStartReq q;
    q.tag = {std::string(tqc::handle_resource(h)), kind, instance};
    q.group = tqc::handle_group(h);
    q.type = tqc::handle_type(h);
    q.method_dir = tqc::handle_method_dir(h);
    q.command = command;
    q.depth = depth;
    q.retry_count = tqc::handle_int_property(h, "Retry_count", kDefaultRetryCount);
    q.retry_interval = tqc::handle_int_property(h, "Retry_interval", kDefaultRetryInterval);
    // A command longer than one protocol string may be is refused here, before anything is sent.
    if (q.command.size() > tqc::proto::kMaxString)
        return TQDS_EINVAL;
    return tqc::daemon_call(root_of(h), encode(q));
}

// Signal 0, which kill() treats as a mere existence probe, is refused, while a timeout of 0 is
// accepted. The signal precedes the timeout in the request.
int tqds_pmf_stop(tqds_handle_t h, int kind, int instance, int sig, int timeout) {
    if (!valid_tag(h, kind, instance) || sig <= 0 || timeout < 0)
        return TQDS_EINVAL;
    return tqc::daemon_call(root_of(h), tag_request(Msg::PmfStop, h, kind, instance).i32(sig).i32(timeout).frame());
}

int tqds_pmf_stop_monitoring(tqds_handle_t h, int kind, int instance) {
    if (!valid_tag(h, kind, instance))
        return TQDS_EINVAL;
    return tqc::daemon_call(root_of(h), tag_request(Msg::PmfStopMonitoring, h, kind, instance).frame());
}

int tqds_pmf_get_status(tqds_handle_t h, int kind, int instance, int *status) {
    if (status)
        *status = tqc::proto::kStatusUnwatched;
    if (!valid_tag(h, kind, instance) || !status)
        return TQDS_EINVAL;
    // The answer goes into a local first and is copied out on success alone, so after a failed
    // call the caller still finds kStatusUnwatched in *status.
    int value = tqc::proto::kStatusUnwatched;
    int rc = tqc::daemon_call(root_of(h), tag_request(Msg::PmfStatus, h, kind, instance).frame(), &value);
    if (rc == 0)
        *status = value;
    return rc;
}

int tqds_pmf_restart_fm(tqds_handle_t h, int instance) {
    if (!valid_tag(h, TQDS_PMF_FM, instance))
        return TQDS_EINVAL;
    // Takes no kind, as the tag is fixed to TQDS_PMF_FM. The retry settings are read from the
    // handle again and sent along, count before interval.
    Writer w = tag_request(Msg::PmfRestartFm, h, TQDS_PMF_FM, instance);
    w.i32(tqc::handle_int_property(h, "Retry_count", kDefaultRetryCount));
    w.i32(tqc::handle_int_property(h, "Retry_interval", kDefaultRetryInterval));
    return tqc::daemon_call(root_of(h), w.frame());
}

// This request names the resource without kind or instance, so it checks the handle directly
// instead of through valid_tag.
int tqds_svc_wait(tqds_handle_t h, int seconds) {
    if (!h || tqc::handle_resource(h).empty())
        return TQDS_EINVAL;
    Writer w(Msg::SvcWait);
    // A negative wait is sent as 0: -5 seconds becomes 0, and 30 stays 30.
    w.str(tqc::handle_resource(h)).i32(seconds < 0 ? 0 : seconds);
    return tqc::daemon_call(root_of(h), w.frame());
}

}  // extern "C"
