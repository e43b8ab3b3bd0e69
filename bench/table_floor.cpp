// SPDX-License-Identifier: GPL-2.0-or-later
// table_floor ROOT: the memory of the daemon's resource table alone, per
// resource: the heap in use before and after loading every registered
// resource of ROOT's registry into one, divided by their number (bytes).
#include <malloc.h>

#include <cstdio>

#include "registry.h"
#include "resource_table.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: table_floor ROOT\n");
        return 64;
    }
    try {
        tqc::Registry reg(argv[1], tqc::Registry::Mode::read_only);
        // A first table warms the registry's caches and statements, so
        // that only the second one's entries count.
        tqc::daemon::ResourceTable warm;
        warm.load(reg);
        const size_t before = mallinfo2().uordblks;
        tqc::daemon::ResourceTable table;
        table.load(reg);
        const size_t after = mallinfo2().uordblks;
        if (table.size() == 0)
            return 1;
        std::printf("%.1f\n", static_cast<double>(after - before) / static_cast<double>(table.size()));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "table_floor: %s\n", e.what());
        return 1;
    }
    return 0;
}
