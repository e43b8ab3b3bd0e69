// Fault-monitor reports: each is recorded in the registry over the daemon's
// own connection, so a fault monitor's cycle costs it one round trip on the
// connection it keeps open instead of a registry opening of its own.
//
// The reply carries the registry generation: a number that changes whenever
// a connection other than this one changed the registry (a property set, a
// status written) since the previous report of any resource. A fault
// monitor reads its properties again only when it changed, so its cycles
// never touch the registry themselves.
#include <exception>

#include "daemon.h"
#include "error.h"
#include "tqds.h"

namespace tqc::daemon {

Registry &Daemon::kept_registry() {
    if (!fm_registry_) {
        fm_registry_.emplace(cfg_.root, Registry::Mode::read_write, 64);
        fm_seen_version_ = -1;
    }
    return *fm_registry_;
}

void Daemon::fm_report(uint64_t conn, proto::Reader &r) {
    std::string resource = r.str();
    int32_t sum = r.i32();
    int32_t elapsed_ms = r.i32();
    if (!r.done() || resource.empty()) {
        log("malformed fault-monitor report");
        return send(conn, proto::reply(TQDS_EPROTO));
    }
    int64_t at = 0;
    try {
        at = kept_registry().add_fm_report(resource, sum, elapsed_ms);
        if (int64_t v = fm_registry_->data_version(); v != fm_seen_version_) {
            fm_seen_version_ = v;
            ++fm_generation_;
        }
    } catch (const tqc::Error &e) {
        // A missing resource is the reporter's fault; anything else may be
        // the connection's, so the next report opens a fresh one.
        if (e.code() != TQDS_ENORESOURCE)
            fm_registry_.reset();
        log("cannot record the fault-monitor report of %s: %s", resource.c_str(), e.what());
        return send(conn, proto::reply(e.code()));
    } catch (const std::exception &e) {
        fm_registry_.reset();
        log("cannot record the fault-monitor report of %s: %s", resource.c_str(), e.what());
        return send(conn, proto::reply(TQDS_EREGISTRY));
    }
    send(conn, proto::reply(0, static_cast<int32_t>(fm_generation_)));
    on_fm_report(resource, sum, elapsed_ms, at);
}

}  // namespace tqc::daemon
