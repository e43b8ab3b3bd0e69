// SPDX-License-Identifier: GPL-2.0-or-later
// Validate method: validates the configuration and prints each reason for a
// refusal on standard error, in the agent's message catalogue.
#include <libintl.h>
#include <locale.h>
#include <stdio.h>
#include <syslog.h>

#include "broker_ops.h"

// Runs svc_validate with its second argument set to 1, where the start and monitor-check methods
// pass 0, and returns its result as the exit status. The locale and text domain are set before the
// handle is opened, because even that failure is reported through gettext.
int main(int argc, char *argv[])
{
    if (ds_version_requested(argc, argv))
        return 0;
    (void)setlocale(LC_ALL, "");
    (void)textdomain(OVMQ_TEXT_DOMAIN);
    (void)bindtextdomain(OVMQ_TEXT_DOMAIN, OVMQ_LOCALE_DIR);

    tqds_handle_t handle = nullptr;
    int status = tqds_initialize(&handle, argc, argv);
    if (status != 0) {
        const char *reason = tqds_error_string(status);
        tqds_syslog(LOG_ERR, "Failed to retrieve the resource handle: %s",
                    reason);
        // Syslog gets the reason untranslated, while standard error gets both the sentence and the
        // reason through gettext.
        fprintf(stderr, gettext("Failed to retrieve the resource handle: %s\n"),
                gettext(reason));
        return 1;
    }

    int result = svc_validate(handle, 1);
    if (result != 0) {
        tqds_syslog(LOG_ERR, "Failed to validate configuration.");
        fputs(gettext("Failed to validate configuration.\n"), stderr);
    } else {
        tqds_syslog(LOG_INFO, "Completed successfully.");
    }
    tqds_close(&handle);
    return result;
}
