// SPDX-License-Identifier: GPL-2.0-or-later
// A libtqds client shaped like an idle fault monitor: initialise, fetch the
// address list, report once, log once, then wait (or exit at once with
// --exit as the last argument, for timing a whole method run).
#include <string.h>
#include <unistd.h>

#include "tqds.h"

int main(int argc, char *argv[])
{
    bool exit_now = argc > 1 && strcmp(argv[argc - 1], "--exit") == 0;
    tqds_handle_t handle = nullptr;
    if (tqds_initialize(&handle, exit_now ? argc - 1 : argc, argv) != 0)
        return 1;
    tqds_netaddr_list_t *list = nullptr;
    (void)tqds_get_netaddr_list(handle, &list);
    if (exit_now) {
        tqds_free_netaddr_list(list);
        tqds_close(&handle);
        return 0;
    }
    (void)tqds_fm_action(handle, 0, 1);
    tqds_syslog(6, "idle");
    pause();
    return 0;
}
