// SPDX-License-Identifier: GPL-2.0-or-later
// Commits of other processes to the registry reach the metrics file.
#include <sys/epoll.h>

#include <exception>

#include "daemon.h"

namespace tqc::daemon {

void Daemon::watch_registry() {
    registry_watch_ = RegistryWatch(registry_file(cfg_.root));
    if (registry_watch_.fd() < 0) {
        log("cannot watch the registry; the metrics file follows the daemon's own changes only");
        return;
    }
    loop_.add(registry_watch_.fd(), EPOLLIN, [this](uint32_t) {
        if (registry_watch_.drain()) {
            registry_written_ = true;
            on_registry_write();
        }
    });
}

// The kept connection's data_version moves only when another connection
// commits, so the daemon's own writes (the state writer's, on it) cause no
// reload and no write. A look that fails is made again shortly: the commit
// that caused it may be the last one for a long time.
void Daemon::on_registry_write() {
    try {
        (void)follow_registry(kept_registry());
    } catch (const std::exception &) {
        writer_.drop_connection();  // no registry yet, or a broken connection
        if (follow_retry_timer_ == 0)
            follow_retry_timer_ = loop_.after(500, [this] {
                follow_retry_timer_ = 0;
                on_registry_write();
            });
    }
}

bool Daemon::follow_registry(Registry &reg) {
    // data_version belongs to one connection: after a reconnect (a failed
    // write drops the connection) the value seen last may come again and
    // mean nothing, so a new connection always reads.
    const int64_t v = reg.data_version();
    const uint64_t conn = writer_.connection_number();
    if (v == fm_seen_version_ && conn == fm_seen_connection_)
        return false;
    fm_seen_connection_ = conn;
    // Fault monitors read their properties again at their next report.
    ++fm_generation_;
    try {
        if (table_.sync(reg) > 0)
            pub_.publish();
    } catch (...) {
        fm_seen_version_ = -1;  // read again at the next look
        throw;
    }
    fm_seen_version_ = v;
    return true;
}

}  // namespace tqc::daemon
