// SPDX-License-Identifier: LGPL-2.1-or-later
// handle.h - the resource handle of libtqds (internal to cluster/client).
//
// tqds_initialize loads everything a method program needs into the handle
// and keeps its read-only registry connection open. Before answering, the
// getters ask that connection whether any other connection changed the
// registry (PRAGMA data_version, which reads no table) and only then read
// the resource's properties again, so a value changed while a program runs
// (an interval set while the fault monitor probes) is seen at its next call.
// Records and lists that the getters hand out are built on first use and
// live as long as the handle, also when a newer value replaces them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon_conn.h"
#include "logfile.h"
#include "registry.h"
#include "tqds.h"
#include "typefile.h"

struct sqlite3_stmt;
struct StatementFinalizer {
    void operator()(sqlite3_stmt *st) const noexcept;
};

struct tqds_handle {
    struct Prop {
        std::string name;
        tqc::Kind kind = tqc::Kind::string;
        bool standard = false;
        std::optional<std::string> value;  // canonical text; none when unset
        std::optional<std::string> default_value;  // the type's
        bool proposed = false;  // value given on the command line: kept

        // Built by the getters on first use; what they hand out points
        // into these and stays valid when they are retired.
        std::unique_ptr<tqds_prop_value_t> record;
        std::unique_ptr<std::string> record_text;
        std::vector<std::string> items;
        std::vector<char *> item_ptrs;
        std::unique_ptr<tqds_strarr_t> array;
    };

    std::string root;
    tqc::LogContext ctx;  // type, group, resource, method program
    std::string method_dir;
    int debug_level = 0;
    std::vector<Prop> props;

    std::vector<tqds_port_t> ports;
    std::unique_ptr<tqds_port_list_t> port_list;  // built on first use

    // The registry connection kept for the getters, and what they compare.
    std::optional<tqc::Registry> reg;
    // (declared after reg: finalized before it closes)
    std::unique_ptr<sqlite3_stmt, StatementFinalizer> version_query, props_query;
    int64_t data_version = -1;
    // Records, lists and texts replaced by newer values: callers may still
    // hold pointers into them.
    std::vector<Prop> retired;
    std::vector<std::pair<std::vector<tqds_port_t>, std::unique_ptr<tqds_port_list_t>>>
        retired_ports;

    // The fault monitor's connection to the node daemon, kept across its
    // reports.
    tqc::KeptConnection daemon;
    // The registry generation of the daemon's last answer to a report (see
    // the daemon's fm_report.cpp). While it is known, the getters read the
    // registry only when it changed (stale), instead of asking SQLite.
    bool generation_known = false;
    bool stale = false;
    int32_t generation = 0;
    // SQLite was used since memory was last given back: the fault monitor's
    // next sleep gives it back.
    bool registry_touched = true;

    // Reads the resource's properties again when the registry changed since
    // the last look; keeps the values it has when the registry cannot be
    // read. Proposed values stay as given.
    void refresh();
    // Takes the generation of a report's answer; none when the report did
    // not get one.
    void note_generation(std::optional<int32_t> g);
    // Takes the registry's data version as the one the values are of.
    void mark_version();
    // Gives back the kept connection's page cache.
    void release_cache();

    Prop *find(std::string_view name);
    // The items of a string-array property, or null when it is unset.
    tqds_strarr_t *array(Prop &p);
};

namespace tqc {

// Process-wide context of tqds_syslog: set by tqds_initialize (also when it
// fails, with what the arguments gave), cleared by tqds_close.
void set_log_context(const tqds_handle *handle, const std::string &root,
                     const LogContext &ctx, int debug_level);
void clear_log_context(const tqds_handle *handle);
// Logs one framework message of its own (no format).
void log_message(int priority, const std::string &message);

// Hands freed memory back to the system and drops the pages of code and
// constants (SQLite's among them), so that an idle fault monitor stays
// small; they are faulted in again on next use.
void release_registry_memory();

// The values of the handle's password properties, to mask in what is logged.
std::vector<std::string> secret_values(const tqds_handle *handle);

}  // namespace tqc
