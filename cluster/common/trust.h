// SPDX-License-Identifier: GPL-2.0-or-later
// trust.h - whether a file a privileged process acts on can be changed by
// someone else.
#pragma once

#include <string>

namespace tqc {

// Empty when path is safe for a process of effective uid euid to trust: the
// file and every directory above it, both as named and as resolved through
// symbolic links, are owned by root or euid and writable by neither group
// nor others. A directory above with the sticky bit (/tmp) may be
// writable by others, since nobody else can replace an entry in it that
// they do not own. Otherwise a message naming the first path that fails
// and its owner.
std::string untrusted_path(const std::string &path, unsigned euid);

// The same rule for an opened file, from its fstat: empty when fd is a
// regular file owned by root or euid that neither group nor others may
// write; otherwise why not, naming the file as name. Checking what was
// opened, and then using that descriptor, leaves no moment in which the
// path could be pointed at another file.
std::string untrusted_file(int fd, const std::string &name, unsigned euid);

}  // namespace tqc
