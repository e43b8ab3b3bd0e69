// SPDX-License-Identifier: GPL-2.0-or-later
// syslog_send.h - one message to the local system-log daemon.
//
// syslog(3) drops a message without a word when no daemon listens on
// /dev/log; this client says whether the daemon took it, so that the
// framework can put the line somewhere else instead of losing it.
#pragma once

#include <string>
#include <string_view>

namespace tqc {

inline constexpr const char *kSyslogSocket = "/dev/log";

// The datagram for one message in the local form syslog(3) sends:
// "<PRI>Mmm dd hh:mm:ss TAG[PID]: MESSAGE", the time local.
std::string syslog_datagram(int facility_priority, std::string_view tag, long pid,
                            std::string_view message);

// How long one message may wait for room in a daemon's full queue.
inline constexpr int kSyslogWaitMs = 1000;

// Sends one message (facility | severity, as syslog(3) takes them) to the
// daemon at socket_path, tagged with tag and this process's pid. The
// kernel's queue of a local datagram socket is short (ten messages by
// default), so a burst waits for the daemon to catch up, for at most
// kSyslogWaitMs; once such a wait ran out, later messages of this process do
// not wait until one goes through again, so that a stuck daemon costs one
// wait, not one per line. 0 when the message was handed over, else an errno
// value (ENOENT: no socket, ECONNREFUSED: nobody listens, EAGAIN: the daemon
// is behind).
int syslog_send(int facility_priority, std::string_view tag, std::string_view message,
                const char *socket_path = kSyslogSocket);

}  // namespace tqc
