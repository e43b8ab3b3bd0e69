// SPDX-License-Identifier: GPL-2.0-or-later
// No-op framework logging calls for the benchmarks.
#include "tqds.h"

extern "C" {
void tqds_syslog(int, const char *, ...) {}
void tqds_syslog_debug(int, const char *, ...) {}
}
