// SPDX-License-Identifier: GPL-2.0-or-later
// daemon.h - tqclusterd, the node daemon: one thread, one epoll loop over the
// control socket, a signalfd, pidfds, the groups' cgroup.events files, an
// inotify watch of the root and one timerfd carrying every deadline.
//
// The Daemon builds the components and wires them: the server
// (connections), the method runner, the process monitor, the publishers
// and the lifecycle, which decides every resource's state. Its own are
// the start-up, the signals, the root's watch, the request switch and the
// reaping of children.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base.h"
#include "lifecycle.h"
#include "method_runner.h"
#include "process_monitor.h"
#include "publishers.h"
#include "server.h"

namespace tqc::daemon {

class Daemon {
public:
    explicit Daemon(Config cfg);
    // Sets up the socket and adopts earlier trees; 0 or an exit status.
    int init();
    int run();
    // READY=1 and STATUS= to the service manager, when one asked for
    // them; STOPPING=1 on the way out.
    void notify_ready() { lc_.notify_ready(); }
    void notify_stopping() { lc_.notify_stopping(); }

private:
    // A whole request of a connection, to its handler.
    void dispatch(uint64_t id, const std::string &payload);
    void on_signal();
    void on_inotify();
    // Not every file system tells inotify of a directory's removal: a look
    // every few seconds as well.
    void watch_root();
    // The root was removed (every tree is ended: nothing is left to adopt
    // them) or moved away; the daemon exits.
    void on_root_removed(bool removed);
    // 0 while the root is where it was, 1 when it was moved away, 2 when
    // it was removed (its lock file has no link left).
    [[nodiscard]] int root_gone() const;
    void watch_root_closely(int looks);
    void reap();

    Config cfg_;
    Loop loop_;
    Cgroups cg_;
    Fd sigfd_, inotify_, lock_;
    int root_wd_ = -1, run_wd_ = -1;
    uint64_t closely_ = 0;  // the timer of watch_root_closely
    bool exiting_ = false;
    bool term_pending_ = false;  // a SIGTERM waits for a removal under way
    dev_t root_dev_ = 0;  // the root directory as it was at start
    ino_t root_ino_ = 0;
    bool root_removed_ = false;
    std::string sock_path_;
    Server server_;
    MethodRunner runner_;
    ProcessMonitor pm_;
    // The metrics file, the history and the alert runs.
    Publishers pub_;
    Lifecycle lc_;
};

}  // namespace tqc::daemon
