// SPDX-License-Identifier: LGPL-2.1-or-later
#include "deadline.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <climits>

namespace tqc {

int64_t mono_ms()
{
    timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t deadline_after(int seconds)
{
    // Widening to 64 bits comes before the multiplication: in int, 2147484 seconds times 1000
    // would overflow.
    return mono_ms() + static_cast<int64_t>(seconds < 0 ? 0 : seconds) * 1000;
}

int poll_until(int fd, short events, int64_t deadline, short *revents)
{
    for (;;) {
        int64_t left = deadline - mono_ms();
        // A negative timeout would make poll wait forever; zero still checks fd once when the
        // deadline has already passed.
        if (left < 0)
            left = 0;
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
        // poll also reports POLLERR, POLLHUP and POLLNVAL unasked, so 1 can come back without the
        // requested events in revents.
        if (n > 0) {
            *revents = p.revents;
            return 1;
        }
        if (n == 0) {
            if (left >= INT_MAX)
                continue;  // a poll longer than INT_MAX ms, in pieces
            return 0;
        }
        if (errno != EINTR)
            return -1;
    }
}

}  // namespace tqc
