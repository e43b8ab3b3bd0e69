// SPDX-License-Identifier: GPL-2.0-or-later
// journal.h - output of supervised trees as journal lines of their own.
//
// Under systemd the daemon's standard error is a stream to the journal,
// where every line is the daemon's. A tree that inherited it would have its
// output (a broker's messages, its shell's "Killed") logged as tqclusterd's:
// each tree gets a stream of its own, with its own identifier, instead.
// Trees outlive the daemon: journald keeps reading a stream as long as a
// process holds it.
#pragma once

#include <string>

#include "base.h"

namespace tqc::daemon {

inline constexpr const char *kJournalStdout = "/run/systemd/journal/stdout";

// True when standard error is the journal stream $JOURNAL_STREAM names
// (its device and inode).
bool stderr_is_journal();

// A new stream to the journal's stdout socket at socket_path whose lines
// carry identifier, at priority info; no descriptor when it cannot be made.
Fd journal_stream(const std::string &socket_path, const std::string &identifier);

}  // namespace tqc::daemon
