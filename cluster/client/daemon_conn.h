// daemon_conn.h - how libtqds reaches the node daemon tqclusterd.
//
// The daemon of a root listens on <root>/run/tqclusterd.sock. When nothing
// answers there (no socket file, or a stale one), the client starts the
// daemon itself, detached in a session of its own, and waits until it is
// ready. The program started is $TQCLUSTERD when set, else the installed
// tqclusterd when it exists, else the one of the build tree (both paths are
// fixed when libtqds is built).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tqc {

// The root a call works under: the given one, else $TQCLUSTER_ROOT, else
// /var/lib/tqcluster.
std::string cluster_root(std::string_view root);

// The tqclusterd program the client starts on demand.
std::string daemon_program();

// Starts the daemon of root unless one already serves it; waits at most
// ten seconds for it to get ready. 0, or TQDS_EDAEMON.
int daemon_start(const std::string &root);

// Sends one request frame and returns the reply's payload in reply.
// Output frames ahead of the reply go to on_output, Progress frames to
// on_progress (method, waits). With start false a
// daemon that does not run is not started (TQDS_EDAEMON). Returns 0, TQDS_EPERM
// when the socket or the daemon refuses this user, TQDS_EDAEMON when no
// daemon can be reached or it went away, TQDS_EPROTO for a garbled reply.
int daemon_request(const std::string &root, const std::string &frame, std::string &reply,
                   const std::function<void(std::string_view)> &on_output = {},
                   bool start = true,
                   const std::function<void(const std::string &, int)> &on_progress = {});

// daemon_request for a reply of a code and, when value is given and the
// code is 0, one int. Returns the transport's error or the reply's code.
int daemon_call(const std::string &root, const std::string &frame, int *value = nullptr);

}  // namespace tqc
