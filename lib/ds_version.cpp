// SPDX-License-Identifier: GPL-2.0-or-later
// --version of the agent's programs.
#include <stdio.h>
#include <string.h>

#include "broker_ops.h"
#include "ovmq_version.h"

bool ds_version_requested(int argc, char *argv[])
{
    // Only as the sole argument: the framework's method arguments stay as
    // they are.
    if (argc != 2 || strcmp(argv[1], "--version") != 0)
        return false;
    const char *name = strrchr(argv[0], '/');
    printf("%s %s\n", name ? name + 1 : argv[0], OVMQ_VERSION);
    return true;
}
