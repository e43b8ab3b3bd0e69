// SPDX-License-Identifier: GPL-2.0-or-later
// Which boot of the machine this is: state written in another boot describes
// processes that no longer exist.
#include "boot.h"

#include <cstdlib>
#include <fstream>

namespace tqc {

std::string current_boot_id()
{
    if (const char *e = getenv("TQCLUSTER_BOOT_ID"); e && *e)
        return e;
    std::ifstream f("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(f, id);
    return id;
}

}  // namespace tqc
