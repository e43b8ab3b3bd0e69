// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * tqds.h - the cluster framework's data-service client API.
 *
 * Everything the agent asks of the framework goes through these calls. Two
 * implementations exist: libtqds (cluster/client), the real single-node
 * framework, and the recording fake used by the unit tests (tests/fake).
 *
 * Conventions: int results are 0 for success or one of the TQDS_E* codes
 * below. Values handed out by pointer belong to the handle and stay valid
 * until tqds_close(), except the network address list, which the caller
 * releases with tqds_free_netaddr_list().
 */
#ifndef TQDS_H
#define TQDS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
#define TQDS_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define TQDS_PRINTF(fmt, args)
#endif

/* Opaque resource handle, set by tqds_initialize(). */
typedef struct tqds_handle *tqds_handle_t;

/* Framework error codes. They start above the agent's own statuses (1, 3, 6
 * and 18) and stay below 126 so that an exit status names the failing side. */
enum tqds_error {
    TQDS_OK = 0,
    TQDS_ENOMEM = 40,       /* out of memory */
    TQDS_EINVAL = 41,       /* invalid argument or method argument */
    TQDS_ENORESOURCE = 42,  /* no such resource, group or type */
    TQDS_EREGISTRY = 43,    /* the registry cannot be opened or read */
    TQDS_EPROPERTY = 44,    /* no such property, or of another kind */
    TQDS_ETIMEDOUT = 45,    /* the operation's time limit passed */
    TQDS_ECONNECT = 46,     /* a TCP connection could not be made */
    TQDS_EIO = 47,          /* a socket read or close failed */
    TQDS_ECLOSED = 48,      /* the peer closed the connection */
    TQDS_ERESOLVE = 49,     /* the host name cannot be resolved */
    TQDS_ENOSERVICE = 50,   /* the service is not available */
    TQDS_EDAEMON = 51,      /* the node daemon cannot be reached */
    TQDS_EPERM = 52,        /* the request is not permitted */
    TQDS_ENOTAG = 53,       /* no process-monitor tag of that name */
    TQDS_EEXIST = 54,       /* the tag is already running */
    TQDS_EEXEC = 55,        /* the command could not be executed */
    TQDS_EPROTO = 56,       /* malformed request or reply */
    TQDS_EFAILED = 57       /* the tag failed: restarts are exhausted */
};

/* Property kinds, as passed to tqds_get_ext_property(). */
enum tqds_prop_type {
    TQDS_PROP_STRING = 0,
    TQDS_PROP_INT = 1,
    TQDS_PROP_BOOLEAN = 2,
    TQDS_PROP_ENUM = 3,
    TQDS_PROP_STRINGARRAY = 4
};

/* Process kinds of the process monitor. */
enum tqds_pmf_kind {
    TQDS_PMF_SVC = 0, /* the service's own process tree */
    TQDS_PMF_FM = 1   /* the fault monitor */
};

typedef struct tqds_strarr {
    int count;
    char **values;
} tqds_strarr_t;

typedef struct tqds_port {
    int port;
    int proto; /* IPPROTO_TCP or IPPROTO_UDP */
} tqds_port_t;

typedef struct tqds_port_list {
    int count;
    tqds_port_t *ports;
} tqds_port_list_t;

typedef struct tqds_netaddr {
    char *hostname;
    int port;
} tqds_netaddr_t;

typedef struct tqds_netaddr_list {
    int count;
    tqds_netaddr_t *netaddrs;
} tqds_netaddr_list_t;

typedef struct tqds_prop_value {
    int type; /* enum tqds_prop_type */
    union {
        char *str;           /* string and enum; may be null when unset */
        int boolean;         /* 0 false, non-zero true */
        int integer;
        tqds_strarr_t *arr;  /* string array; may be null when unset */
    } val;
} tqds_prop_value_t;

/* Resource handle, names and status. */
int tqds_initialize(tqds_handle_t *handle, int argc, char *argv[]);
void tqds_close(tqds_handle_t *handle);
const char *tqds_get_resource_name(tqds_handle_t handle);
const char *tqds_get_resource_group_name(tqds_handle_t handle);
const char *tqds_error_string(int code);
int tqha_resource_setstatus(const char *resource, const char *group,
                            int status, const char *message);

/* Properties. */
int tqds_get_ext_property(tqds_handle_t handle, const char *name, int type,
                          tqds_prop_value_t **value);
tqds_strarr_t *tqds_get_ext_confdir_list(tqds_handle_t handle);
int tqds_get_port_list(tqds_handle_t handle, tqds_port_list_t **ports);
int tqds_get_rs_hostnames(tqds_handle_t handle, tqds_strarr_t **hosts);
int tqds_get_netaddr_list(tqds_handle_t handle, tqds_netaddr_list_t **list);
void tqds_free_netaddr_list(tqds_netaddr_list_t *list);
int tqds_get_rs_start_timeout(tqds_handle_t handle);
int tqds_get_rs_stop_timeout(tqds_handle_t handle);
int tqds_get_ext_probe_timeout(tqds_handle_t handle);
int tqds_get_rs_thorough_probe_interval(tqds_handle_t handle);

/* Storage dependencies: status 0 none, 1 one in another group, 2 one online
 * nowhere, 3 not all online on this node, 4 all online on this node. */
int tqds_volw_check(tqds_handle_t handle, int *status);

/* Logging: system-log priority (LOG_ERR, LOG_NOTICE, LOG_INFO, ...) and
 * debug level (written only when the type's debug level is at least it). */
void tqds_syslog(int priority, const char *format, ...) TQDS_PRINTF(2, 3);
void tqds_syslog_debug(int level, const char *format, ...) TQDS_PRINTF(2, 3);

/* Process monitor. depth: -1 watches the whole process tree, 0 only the
 * started process. */
int tqds_pmf_start(tqds_handle_t handle, int kind, int instance,
                   const char *command, int depth);
int tqds_pmf_stop(tqds_handle_t handle, int kind, int instance, int sig,
                  int timeout);
int tqds_pmf_stop_monitoring(tqds_handle_t handle, int kind, int instance);
int tqds_pmf_get_status(tqds_handle_t handle, int kind, int instance,
                        int *status);
int tqds_pmf_restart_fm(tqds_handle_t handle, int instance);
int tqds_svc_wait(tqds_handle_t handle, int seconds);
/* Runs command in its own process group within timeout seconds, sending sig
 * to the group past it; *exit_code is its exit status (128 + signal when
 * killed). A line of plain words and quoting whose first word is a path is
 * executed directly, without a shell; any other line runs as /bin/sh -c
 * command. Both give the status the shell would give. */
int tqds_timerun(tqds_handle_t handle, const char *command, int timeout,
                 int sig, int *exit_code);

/* Fault-monitor services. */
int tqds_fm_sleep(tqds_handle_t handle, int seconds);
int tqds_fm_action(tqds_handle_t handle, int status, int elapsed_ms);
int tqds_fm_tcp_connect(tqds_handle_t handle, int *sock, const char *host,
                        int port, int timeout);
int tqds_fm_tcp_read(tqds_handle_t handle, int sock, char *buffer,
                     size_t *size, int timeout);
int tqds_fm_tcp_disconnect(tqds_handle_t handle, int sock, int timeout);

#ifdef __cplusplus
}
#endif

#endif /* TQDS_H */
