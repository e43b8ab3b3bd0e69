// SPDX-License-Identifier: GPL-2.0-or-later
#include "journal.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tqc::daemon {

bool stderr_is_journal() {
    const char *js = getenv("JOURNAL_STREAM");
    unsigned long long dev = 0, ino = 0;
    if (!js || sscanf(js, "%llu:%llu", &dev, &ino) != 2)
        return false;
    struct stat st {};
    return fstat(STDERR_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

Fd journal_stream(const std::string &socket_path, const std::string &identifier) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof sa.sun_path)
        return Fd();
    memcpy(sa.sun_path, socket_path.data(), socket_path.size());
    Fd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s || connect(s.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
        return Fd();
    // The stream's header: identifier, unit (none: journald takes it from
    // the connection), priority 6 (info), no level prefixes, and no
    // forwarding to syslog, the kernel log or the console of its own.
    std::string header = identifier + "\n\n6\n0\n0\n0\n0\n";
    if (::write(s.get(), header.data(), header.size()) != static_cast<ssize_t>(header.size()))
        return Fd();
    (void)shutdown(s.get(), SHUT_RD);
    return s;
}

}  // namespace tqc::daemon
