// SPDX-License-Identifier: GPL-2.0-or-later
// Path trimming.
#include <string.h>
#include <syslog.h>

#include "ds_utils.h"

char *strip_path_elements(const char *path, int count)
{
    if (path == nullptr) {
        tqds_syslog_debug(5, "strip_path_elements(): path is NULL");
        return nullptr;
    }
    if (path[0] != '/') {
        tqds_syslog_debug(5, "strip_path_elements(): %s is not an absolute path",
                          path);
        return nullptr;
    }
    ds_owned_str copy(strdup(path));
    if (!copy) {
        tqds_syslog(LOG_ERR, "Out of memory.");
        return nullptr;
    }
    // Each cut removes everything from the last "/" on, so a trailing "/"
    // and an empty component between two "/" take a cut of their own.
    for (int i = 0; i < count; i++) {
        char *slash = strrchr(copy.get(), '/');
        if (slash == nullptr) {
            tqds_syslog_debug(9, "strip_path_elements(): can not find /");
            return nullptr;
        }
        *slash = '\0';
    }
    if (copy.get()[0] == '\0') {
        // The copy holds at least the one byte of the original "/".
        copy.get()[0] = '/';
        copy.get()[1] = '\0';
    }
    return copy.release();
}
