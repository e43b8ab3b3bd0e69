// SPDX-License-Identifier: LGPL-2.1-or-later
// daemon_conn.h - how libtqds reaches the node daemon tqclusterd.
//
// The daemon of a root listens on <root>/run/tqclusterd.sock. When nothing
// answers there (no socket file, or a stale one), the client starts the
// daemon itself, detached in a session of its own, and waits until it is
// ready; but never for the root of the installed systemd unit, whose
// daemon only the unit starts. The program started is $TQCLUSTERD when
// set, else the installed tqclusterd when it exists, else the one of the
// build tree (both paths, and the unit's, are fixed when libtqds is built).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tqc {

// The root a call works under: the given one, else $TQCLUSTER_ROOT, else
// /var/lib/tqcluster.
std::string cluster_root(std::string_view root);

// The tqclusterd program the client starts on demand.
std::string daemon_program();

// Whether root is the one the installed unit's daemon serves: the unit
// file is installed and root is its root directory (the same directory,
// however named).
bool served_by_the_unit(const std::string &root);

// Starts the daemon of root, an existing directory (a missing root is not
// made), unless one already serves it or the unit serves root (then
// TQDS_EDAEMON, why saying how to start the service);
// waits at most ten seconds for it to get ready. 0, or TQDS_EDAEMON when
// it could not be started. why, when given, gets the reason of a failure:
// also of a daemon that was started but ended before it served, or was not
// ready in time (then 0, since another daemon may serve the root).
int daemon_start(const std::string &root, std::string *why = nullptr);

// Sends one request frame and returns the reply's payload in reply.
// Output frames ahead of the reply go to on_output, Progress frames to
// on_progress (method, waits). With start false a
// daemon that does not run is not started (TQDS_EDAEMON). Returns 0, TQDS_EPERM
// when the socket or the daemon refuses this user, TQDS_EDAEMON when no
// daemon can be reached or it went away, TQDS_EPROTO for a garbled reply.
// why, when given, says for TQDS_EDAEMON why no daemon could be reached
// (the reason an on-demand start failed).
int daemon_request(const std::string &root, const std::string &frame, std::string &reply,
                   const std::function<void(std::string_view)> &on_output = {},
                   bool start = true,
                   const std::function<void(const std::string &, int)> &on_progress = {},
                   std::string *why = nullptr);

// daemon_request for a reply of a code and, when value is given and the
// code is 0, one int. Returns the transport's error or the reply's code.
int daemon_call(const std::string &root, const std::string &frame, int *value = nullptr);

// A connection to the daemon that a long-lived client keeps open across
// requests, so that each one costs a round trip and no connection set-up.
class KeptConnection {
public:
    KeptConnection() = default;
    KeptConnection(const KeptConnection &) = delete;
    KeptConnection &operator=(const KeptConnection &) = delete;
    ~KeptConnection() { close(); }

    // Sends one request frame and reads its reply within timeout seconds.
    // Connects when no connection is open (a daemon that does not run is
    // never started) and, when the kept connection turns out to be dead
    // (the daemon restarted), reconnects once. Returns 0 with the reply's
    // payload, TQDS_EDAEMON when no daemon serves the root, TQDS_EPERM,
    // TQDS_ETIMEDOUT (the connection is then dropped) or TQDS_EPROTO.
    int request(const std::string &root, const std::string &frame, std::string &reply,
                int timeout);
    void close();
    // How many connections were made so far: a change means a new daemon
    // (or the same one again) may have answered.
    [[nodiscard]] uint64_t connects() const { return connects_; }

private:
    int fd_ = -1;
    uint64_t connects_ = 0;
};

}  // namespace tqc
