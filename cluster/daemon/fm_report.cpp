// SPDX-License-Identifier: GPL-2.0-or-later
// Fault-monitor reports: each is kept in the daemon's memory and decided
// there; only a report that changes what a restarted daemon would decide
// (another sum, a failure history that moves) reaches the registry, so a
// healthy cycle writes nothing.
//
// The reply carries the registry generation: a number that changes whenever
// a connection other than this one changed the registry (a property set, a
// status written) since the previous report of any resource. A fault
// monitor reads its properties again only when it changed, so its cycles
// never touch the registry themselves.
#include <sys/stat.h>

#include <exception>

#include "daemon.h"
#include "error.h"
#include "tqds.h"

namespace tqc::daemon {

Registry &Daemon::kept_registry() {
    if (wal_path_.empty())
        wal_path_ = registry_file(cfg_.root) + "-wal";
    Registry *reg = writer_.registry();
    if (!reg)
        throw Error(TQDS_EREGISTRY, "the registry cannot be opened");
    return *reg;
}

bool Daemon::registry_unchanged() {
    // The counter is asked anyway at least once a second.
    constexpr int64_t kRecheckMs = 1000;
    const int64_t mono = now_ms();
    if (registry_watch_.fd() >= 0) {
        // The watch on the registry's directory tells of every commit (the
        // loop drains it), so a report needs no system call of its own.
        const bool same = !registry_written_ && mono - wal_checked_at_ < kRecheckMs;
        if (!same) {
            registry_written_ = false;
            wal_checked_at_ = mono;
        }
        return same;
    }
    // Without the watch: the log's size, time and inode. Its times are as
    // coarse as the kernel's tick, hence the recheck.
    struct stat st {};
    WalStamp now{};
    if (::stat(wal_path_.c_str(), &st) == 0)
        now = {st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ino};
    const bool same = now.ino != 0 && wal_seen_ == now && mono - wal_checked_at_ < kRecheckMs;
    if (!same) {
        wal_seen_ = now;
        wal_checked_at_ = mono;
    }
    return same;
}

void Daemon::fm_report(uint64_t conn, proto::Reader &r) {
    std::string resource = r.str();
    int32_t sum = r.i32();
    int32_t elapsed_ms = r.i32();
    if (!r.done() || resource.empty()) {
        log("malformed fault-monitor report");
        return server_.send(conn, proto::reply(TQDS_EPROTO));
    }
    const int64_t at = tqc::now_ms();
    ResourceEntry *e = nullptr;
    try {
        Registry &reg = kept_registry();
        // Every commit, of any connection, changes the write-ahead log; while
        // it stays as it was nobody wrote, and the registry's change counter
        // (a read under a file lock) need not be asked.
        // Someone else changed the registry: the rows it touched are read
        // again, the others stay as they are.
        if (!registry_unchanged())
            (void)follow_registry(reg);
        if (!(e = entry(resource))) {
            log("fault-monitor report of %s, which is no resource", resource.c_str());
            return server_.send(conn, proto::reply(TQDS_ENORESOURCE));
        }
    } catch (const std::exception &e) {
        writer_.drop_connection();
        wal_seen_ = {};
        registry_written_ = true;
        log("cannot read the registry for the report of %s: %s", resource.c_str(), e.what());
        return server_.send(conn, proto::reply(TQDS_EREGISTRY));
    }
    // A score that moved is written at once; a time and a duration alone
    // wait for the metrics interval.
    const bool new_score = !e->report || e->report->sum != sum;
    on_fm_report(resource, *e, sum, elapsed_ms, at);
    if (new_score)
        pub_.publish();
    server_.send(conn, proto::reply(0, static_cast<int32_t>(fm_generation_)));
}

}  // namespace tqc::daemon
