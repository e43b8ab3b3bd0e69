// SPDX-License-Identifier: GPL-2.0-or-later
// The mount points of this process's mount namespace.
#include "mounts.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tqc {

std::set<std::string> mounted_here()
{
    // A set, so several mounts stacked on one directory appear once.
    std::set<std::string> out;
    FILE *f = fopen("/proc/self/mountinfo", "re");
    if (!f)
        return out;
    char *line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, f) > 0) {
        // "id parent major:minor root mountpoint options ..."
        const char *p = line;
        // Steps past four spaces: in "36 35 98:0 / /mnt rw" p ends at "/mnt". A line with fewer
        // fields leaves p null and is skipped.
        for (int field = 0; field < 4 && p; ++field) {
            p = strchr(p, ' ');
            p = p ? p + 1 : nullptr;
        }
        if (!p)
            continue;
        std::string path;
        for (; *p && *p != ' ' && *p != '\n'; ++p) {
            // A first digit of at most 3 keeps the value within a byte. The tests stop at the
            // terminating zero, so nothing past it is read.
            if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' &&
                p[3] >= '0' && p[3] <= '7') {
                // \040 gives 0 * 64 + 4 * 8 + 0 = 32, a space.
                path += static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
                p += 3;
            } else {
                path += *p;
            }
        }
        out.insert(path);
    }
    free(line);
    fclose(f);
    return out;
}

}  // namespace tqc
