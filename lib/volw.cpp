// SPDX-License-Identifier: GPL-2.0-or-later
// Storage dependency check: the state of the resource's ORVT.Volwarden
// dependencies as a verdict for configuration validation.
#include <libintl.h>
#include <stdio.h>
#include <syslog.h>

#include "broker_ops.h"

// Turns the framework's storage status into one of three verdicts for svc_validate: -1 fails
// validation, 0 limits it to the broker programs and 1 lets the full set of checks run. Statuses 0
// and 4 give 1, statuses 1 and 2 give -1, and status 3 or an unknown one gives 0. The status
// numbers and the verdicts are separate scales that share values, so a status must not be returned
// directly: status 0 means full checks, verdict 0 reduced ones.
int validate_volw(int print, tqds_handle_t handle)
{
    int status = 0;
    if (tqds_volw_check(handle, &status) != 0) {
        // The framework has nothing to say about its own failure, so nothing
        // is logged; the verdict alone tells the caller.
        if (print)
            fprintf(stderr, gettext("INTERNAL ERROR: %s.\n"),
                    gettext("tqds_volw_check failed"));
        // Fails closed: without a status it is unknown whether the configuration files can be
        // reached.
        return -1;
    }

    switch (status) {
    case 0:
        tqds_syslog(LOG_INFO,
                    "This resource does not depend on any ORVT.Volwarden "
                    "resources. Proceeding with normal checks.");
        // With no storage to wait for, the files are expected on this node, so the full checks
        // apply.
        return 1;
    case 1:
        tqds_syslog(LOG_ERR,
                    "One or more of the ORVT.Volwarden resources that this "
                    "resource depends on is in a different resource group. "
                    "Failing validate method configuration checks.");
        if (print)
            fputs(gettext("One or more of the ORVT.Volwarden resources that "
                          "this resource depends on is in a different "
                          "resource group. Failing validate method "
                          "configuration checks."),
                  stderr);
        return -1;
    case 2:
        tqds_syslog(LOG_ERR,
                    "One or more of the ORVT.Volwarden resources that this "
                    "resource depends on is not online anywhere. Failing "
                    "validate method.");
        if (print)
            fputs(gettext("One or more of the ORVT.Volwarden resources that "
                          "this resource depends on is not online anywhere. "
                          "Failing validate method."),
                  stderr);
        // Online nowhere is an error, unlike the next case, where another node may hold the
        // storage.
        return -1;
    case 3:
        tqds_syslog(LOG_INFO,
                    "All the ORVT.Volwarden resources that this resource "
                    "depends on are not online on the local node. Skipping "
                    "the checks for the existence and permissions of the "
                    "start/stop/probe commands.");
        // A missing configuration file would prove nothing on this node, so svc_validate skips the
        // property, network and file checks and looks only at the programs under /usr/bin.
        return 0;
    case 4:
        tqds_syslog(LOG_INFO,
                    "All the ORVT.Volwarden resources that this resource "
                    "depends on are online on the local node. Proceeding "
                    "with the checks for the existence and permissions of "
                    "the start/stop/probe commands.");
        // The storage is reachable here, so a missing file is a real configuration error and the
        // full checks can report it.
        return 1;
    default:
        // An unknown answer reduces the checks rather than failing them.
        tqds_syslog(LOG_ERR, "Unknown status code %d.", status);
        if (print)
            fprintf(stderr, gettext("Unknown status code %d."), status);
        return 0;
    }
}
