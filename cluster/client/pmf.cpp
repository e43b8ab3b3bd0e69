// Process-monitor calls of libtqds. They are served by the node daemon,
// which this build does not have yet.
#include "tqds.h"

extern "C" {

int tqds_pmf_start(tqds_handle_t, int, int, const char *, int) { return TQDS_ENOSERVICE; }
int tqds_pmf_stop(tqds_handle_t, int, int, int, int) { return TQDS_ENOSERVICE; }
int tqds_pmf_stop_monitoring(tqds_handle_t, int, int) { return TQDS_ENOSERVICE; }
int tqds_pmf_get_status(tqds_handle_t, int, int, int *) { return TQDS_ENOSERVICE; }
int tqds_pmf_restart_fm(tqds_handle_t, int) { return TQDS_ENOSERVICE; }
int tqds_svc_wait(tqds_handle_t, int) { return TQDS_ENOSERVICE; }
int tqds_timerun(tqds_handle_t, const char *, int, int, int *) { return TQDS_ENOSERVICE; }

}
