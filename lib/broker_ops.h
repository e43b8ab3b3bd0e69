// SPDX-License-Identifier: GPL-2.0-or-later
/*
 * broker_ops.h - the broker-specific operations of the agent: properties and
 * password, start, probe, startup wait, stop, fault-monitor control, storage
 * dependency check and configuration validation.
 */
#ifndef BROKER_OPS_H
#define BROKER_OPS_H

#include "tqds.h"

/* Display name of the broker in messages. */
#define OVMQ_DISPLAY_NAME "Orvant Message Queue"
/* Text domain of the standard-error messages and its catalogue directory. */
#define OVMQ_TEXT_DOMAIN "ORVT_TQ_OVMQ"
#define OVMQ_LOCALE_DIR "/opt/ORVTtqovmq/lib/locale"

/* The largest int: a kill without a practical time limit. */
constexpr int OVMQ_NO_TIMEOUT = 2147483647;

/* Properties and password. *value receives an owned string (or null),
 * respectively the truth value (or 0), on every path. */
int get_string_ext_property(tqds_handle_t handle, const char *name,
                            char **value);
int get_boolean_ext_property(tqds_handle_t handle, const char *name,
                             int *value);
[[nodiscard]] char *get_mq_password(const char *confdir);

/* Start the broker under the process monitor. */
int svc_start(tqds_handle_t handle);

/* Probe one address within timeout seconds: failure amount 0, 50, 100 or
 * 150. */
int svc_probe(tqds_handle_t handle, const char *host, int port, int timeout);

/* Wait until the broker answers on its first address: 0 or 1. */
int svc_wait(tqds_handle_t handle);

/* Stop the broker: 0 or the final kill's framework error code. */
int svc_stop(tqds_handle_t handle);

/* Start and stop the fault monitor: 0 or the framework's error code. */
int mon_start(tqds_handle_t handle);
int mon_stop(tqds_handle_t handle);

/* Storage verdict: -1 fail, 0 skip the checks needing the storage, 1 all. */
int validate_volw(int print, tqds_handle_t handle);

/* Validate the configuration: 0 valid, 1 invalid, or a passed-through
 * framework error code. */
int svc_validate(tqds_handle_t handle, int print);

/* True (after printing "<program> <version>") when the only argument is
 * --version. */
bool ds_version_requested(int argc, char *argv[]);

#endif /* BROKER_OPS_H */
