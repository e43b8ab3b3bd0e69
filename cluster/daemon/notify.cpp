// SPDX-License-Identifier: GPL-2.0-or-later
// Readiness and a one-line status for the service manager.
#include "notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "lifecycle.h"
#include "registry.h"
#include "state.h"

namespace tqc::daemon {

// Tells the service manager, over a datagram socket, that the daemon is ready, how many resources
// are online and that it is stopping. The constructor copies the socket name before removing the
// variable, and an empty path_ turns the later calls into no-ops. After notify_ready,
// notify_status keeps itself going by setting a new timer at the end of each call.
Notifier::Notifier() {
    if (const char *p = getenv("NOTIFY_SOCKET"); p && (*p == '/' || *p == '@'))
        path_ = p;
    unsetenv("NOTIFY_SOCKET");
}

int Notifier::send(std::string_view msg) const {
    if (path_.empty())
        return 0;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // One byte stays free for the terminating NUL, which the zeroed sa supplies.
    if (path_.size() >= sizeof sa.sun_path)
        return ENAMETOOLONG;
    memcpy(sa.sun_path, path_.data(), path_.size());
    if (path_[0] == '@')
        sa.sun_path[0] = '\0';
    // An abstract name has no terminator and every byte in the length counts, so the length must
    // be exact: "@tq" gives the offset of sun_path plus 3.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size());
    Fd s(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s)
        return errno;
    if (sendto(s.get(), msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&sa), len) < 0)
        return errno;
    return 0;
}

namespace {
// Methods set a resource's status through the registry without the daemon,
// so the summary is also refreshed at this interval.
constexpr int64_t kStatusRefreshMs = 5000;
}  // namespace

void Lifecycle::notify_ready() {
    if (!notify_.enabled())
        return;
    notify_status("READY=1\n");
}

void Lifecycle::notify_status(std::string_view prefix) {
    if (!notify_.enabled())
        return;
    std::string line;
    try {
        Registry &reg = kept_registry();
        std::set<std::string> faulted_state;
        for (const ResourceState &s : StateStore(reg).all())
            if (s.state == state_faulted)
                faulted_state.insert(s.resource);
        size_t total = 0, online = 0, faulted = 0;
        for (const Resource &r : reg.resources()) {
            ++total;
            online += r.status == status_online;
            faulted += r.status == status_faulted || faulted_state.count(r.name);
        }
        line = std::to_string(online) + " of " + std::to_string(total) + " resources online";
        // What needs the operator comes first in their eyes: a faulted
        // resource stays down until it is cleared.
        if (faulted > 0)
            line += ", " + std::to_string(faulted) + " faulted";
    } catch (const std::exception &) {
        // A registry that cannot be read now: the last line stands.
        writer_.drop_connection();
        line = notify_line_.empty() ? "no registry (tqcluster init)" : notify_line_;
    }
    if (!prefix.empty() || line != notify_line_) {
        std::string msg(prefix);
        msg += "STATUS=";
        msg += line;
        if (int rc = notify_.send(msg); rc != 0)
            log("cannot notify the service manager: %s", strerror(rc));
        notify_line_ = std::move(line);
    }
    loop_.cancel(notify_timer_);
    notify_timer_ = loop_.after(kStatusRefreshMs, [this] { notify_status(); });
}

void Lifecycle::notify_stopping() {
    (void)notify_.send("STOPPING=1");
}

}  // namespace tqc::daemon
