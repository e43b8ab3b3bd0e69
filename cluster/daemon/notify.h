// SPDX-License-Identifier: GPL-2.0-or-later
// notify.h - readiness and status for a service manager that started the
// daemon with $NOTIFY_SOCKET (one datagram of "KEY=value" lines per message).
#pragma once

#include <string>
#include <string_view>

namespace tqc::daemon {

class Notifier {
public:
    // Takes $NOTIFY_SOCKET and removes it from the environment, so that the
    // processes the daemon starts do not talk to the service manager in its
    // name. Without it every send is a no-op.
    Notifier();
    [[nodiscard]] bool enabled() const { return !path_.empty(); }
    // Sends msg as one datagram; 0 or an errno value (0 when not enabled).
    int send(std::string_view msg) const;

private:
    std::string path_;  // a file path, or "@name" for the abstract namespace
};

}  // namespace tqc::daemon
