// SPDX-License-Identifier: LGPL-2.1-or-later
// deadline.h - bounded waits of libtqds: every wait recomputes the time left
// to one deadline on the monotonic clock, so interruptions never stretch it.
#pragma once

#include <cstdint>

namespace tqc {

// Milliseconds of the monotonic clock.
int64_t mono_ms();

// The deadline seconds from now (a negative count is now).
int64_t deadline_after(int seconds);

// Polls fd for events until the deadline; the time left is recomputed after
// every interruption. 1 ready (revents set), 0 timed out, -1 error.
int poll_until(int fd, short events, int64_t deadline, short *revents);

}  // namespace tqc
