// SPDX-License-Identifier: GPL-2.0-or-later
// metrics.h - the node's figures as a text file for a metrics collector.
//
// The daemon keeps tqcluster.prom in its metrics directory (default
// <root>/metrics, else --metrics-dir or $TQCLUSTER_METRICS_DIR) in the
// Prometheus text exposition format, as node_exporter's textfile collector
// reads it: one
// family per figure, each with HELP and TYPE, every sample labelled with
// resource, group and type, and no sample timestamps (the collector refuses
// them).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tqc::daemon {

struct ResourceMetrics {
    std::string name, group, type, state;  // state: offline, starting, online, ...
    bool has_probe = false;
    int64_t probe_sum = 0, probe_elapsed_ms = 0, probe_at_ms = 0;  // ms since epoch
    int64_t recoveries = 0;        // within the current Retry_interval
    int64_t recoveries_total = 0;  // counted since the daemon started
    int64_t pmf_restarts = 0;      // process-monitor restarts within Retry_interval
    int64_t failures_total = 0;    // complete failures seen since the daemon started
};

// The states a resource can be in; each resource has one sample per state,
// 1 for its own and 0 for the others, so a query can select on the label.
inline constexpr const char *metric_states[] = {"offline",  "starting",   "online",
                                                "stopping", "recovering", "faulted"};

// The file's text for these resources (Prometheus text exposition format as
// read by node_exporter's textfile collector and accepted by
// `promtool check metrics`).
std::string metrics_text(const std::vector<ResourceMetrics> &rs);
// The same into out, replacing what it held (its memory is reused).
void metrics_text(const std::vector<ResourceMetrics> &rs, std::string &out);

// Writes dir/tqcluster.prom atomically (a hidden temporary file in dir, then
// rename), mode 0644 whatever the umask, for a collector running as another
// user. Creates dir and missing parents 0755; a directory that exists keeps
// its owner and mode. 0 or an errno value; a failure leaves the previous
// file as it was.
int write_metrics(const std::string &dir, const std::vector<ResourceMetrics> &rs);
// The same, with text as the buffer the file's text is built in.
int write_metrics(const std::string &dir, const std::vector<ResourceMetrics> &rs, std::string &text);

// Tells when another process may have committed to a registry: an inotify
// watch on the registry's directory for writes to the database file and
// its write-ahead log or rollback journal. Watching the directory, not the
// files, keeps it working when the registry is created after the watch or
// its log is deleted and made again.
class RegistryWatch {
public:
    RegistryWatch() = default;
    // db is the registry's path; fd() is -1 when no watch could be set up.
    explicit RegistryWatch(const std::string &db);
    ~RegistryWatch();
    RegistryWatch(RegistryWatch &&o) noexcept;
    RegistryWatch &operator=(RegistryWatch &&o) noexcept;
    RegistryWatch(const RegistryWatch &) = delete;
    RegistryWatch &operator=(const RegistryWatch &) = delete;

    int fd() const { return fd_; }
    // Reads every pending event; true when one was a write to the registry.
    bool drain();

private:
    int fd_ = -1;
    std::string base_;  // file name of the database
};

}  // namespace tqc::daemon
