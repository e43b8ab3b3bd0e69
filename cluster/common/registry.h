// SPDX-License-Identifier: GPL-2.0-or-later
// registry.h - the cluster root and the SQLite registry.
//
// All state lives under one root directory (TQCLUSTER_ROOT, default
// /var/lib/tqcluster), private to its owner: the registry database
// registry.db, log/messages (the framework log) and run/ (sockets).
//
// The registry holds resource types with their method programs, property
// declarations and debug level; groups; resources with their explicitly set
// property values (canonical text), status code and message; fault-monitor
// reports; and an event history. It runs in WAL mode with a busy timeout;
// every change is one transaction; PRAGMA user_version is the schema version.
//
// Resource status codes: 0 online (also "successfully started"), 1 offline
// (the code of a new resource, and "successfully stopped"), 2 faulted (a
// failed start or stop). Any other code is kept as given and counts as not
// online.
//
// Every failure throws tqc::Error: TQDS_EREGISTRY when the database cannot
// be opened, read or written, TQDS_ENORESOURCE for a missing resource or
// type, TQDS_EINVAL for a refused change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "typefile.h"

struct sqlite3;

namespace tqc {

class StmtCache;

inline constexpr int status_online = 0;
inline constexpr int status_offline = 1;
inline constexpr int status_faulted = 2;
inline constexpr int schema_version = 4;

// TQCLUSTER_ROOT when set and not empty, else /var/lib/tqcluster.
std::string root_dir();
std::string registry_file(const std::string &root);
std::string log_file(const std::string &root);
std::string run_dir(const std::string &root);
// Milliseconds since the epoch (wall clock), the time unit of the registry.
int64_t now_ms();
// "2024-05-01T12:00:00.123Z" for a time in milliseconds since the epoch.
std::string format_time_ms(int64_t ms);

// Drops this process's page-table entries of the never-written segments
// (code and constants) of the program and every shared library; the kernel
// maps them again from the page cache on next use. A long-lived client that
// touches the registry once per cycle calls it after closing its
// connection, so that the idle process keeps resident only what its loop
// touches, not SQLite and the start-up code.
void release_code_pages();

struct Resource {
    std::string name, group, type;
    int status = status_offline;
    std::string status_message;
    int64_t status_at = 0;  // ms since the epoch of the last status change
    std::map<std::string, std::string> props;  // explicitly set values
};

struct FmReport {
    int64_t sum = 0;
    int64_t elapsed_ms = 0;
    int64_t at = 0;  // ms since the epoch
};

struct Event {
    int64_t id = 0;
    int64_t at = 0;
    std::string resource;  // empty for events of no resource (types)
    std::string kind;
    std::string detail;
};

// The value of prop for resource r: its set value, else the type's default,
// else none (unset).
std::optional<std::string> effective_value(const PropDecl &prop, const Resource &r);

class Registry {
public:
    enum class Mode { read_only, read_write };

    // Creates the root (0700) with log/ and run/, and the registry (0600)
    // with the current schema. An existing registry of the current schema is
    // kept as it is.
    static void initialize(const std::string &root);

    // Opens an existing registry. cache_kib bounds SQLite's page cache.
    Registry(const std::string &root, Mode mode, int cache_kib = 256);
    ~Registry();
    Registry(Registry &&other) noexcept;
    Registry &operator=(Registry &&) = delete;
    Registry(const Registry &) = delete;

    const std::string &root() const { return root_; }

    // Runs f in one write transaction (BEGIN IMMEDIATE); an exception rolls
    // everything back and propagates. Nested calls join the outer one, and
    // every mutator below runs in one when called outside.
    void transaction(const std::function<void()> &f);
    // Runs f in one read transaction: every read in it sees one snapshot,
    // and the database is locked once instead of at every statement. Joins
    // an outer transaction.
    void snapshot(const std::function<void()> &f);

    // Types.
    std::optional<TypeDecl> find_type(std::string_view name);
    TypeDecl type(std::string_view name);  // throws TQDS_ENORESOURCE
    std::vector<std::string> type_names();
    void add_type(const TypeDecl &type);  // refuses an existing name
    void set_debug_level(std::string_view type, int level);

    // Resources.
    std::optional<Resource> find_resource(std::string_view name);
    Resource resource(std::string_view name);  // throws TQDS_ENORESOURCE
    std::vector<Resource> resources();         // by name
    // The same without their properties, and the properties added to rows
    // read so (sorted by name, binary) afterwards.
    std::vector<Resource> resource_rows();
    void add_properties(std::vector<Resource> &rows);
    // The registry's revision: it moves with every change to a resource,
    // its properties or its state row, whoever makes it.
    int64_t revision();
    // Resources changed (or added) after revision rev, by name.
    std::vector<Resource> resources_since(int64_t rev);
    // Names removed after revision rev (and not added again); none of them
    // when rev is older than the last 10000 revisions, whose removals are
    // forgotten (revision() - rev > kRemovalsKept: read everything).
    static constexpr int64_t kRemovalsKept = 10000;
    std::vector<std::string> removed_since(int64_t rev);
    std::vector<std::string> group_names();
    // Adds r (its group is created when new); refuses an existing name.
    void add_resource(const Resource &r);
    // Sets (value) or unsets (nullopt) one property; no check of the value.
    void set_property(std::string_view resource, std::string_view name,
                      const std::optional<std::string> &value);
    void remove_resource(std::string_view name);  // an emptied group goes too
    void set_status(std::string_view resource, int status, std::string_view message);

    // Fault-monitor reports. The latest report of each resource is always
    // kept (status shows it); earlier ones only while they report a failure
    // (sum > 0) and are younger than the resource's Retry_interval (300 s
    // when it has none), and at most 1000 of them. Healthy reports therefore
    // never grow the table. Returns the time recorded (ms since the epoch).
    int64_t add_fm_report(std::string_view resource, int64_t sum, int64_t elapsed_ms);
    std::optional<FmReport> last_fm_report(std::string_view resource);
    // The latest report of every resource that has one, by resource.
    std::map<std::string, FmReport> last_fm_reports();
    // Forgets every report of the resource (a cleared failure history).
    void clear_fm_reports(std::string_view resource);
    std::vector<FmReport> fm_reports_since(std::string_view resource, int64_t since_ms);

    // Event history; the last 10000 events are kept.
    void add_event(std::string_view resource, std::string_view kind,
                   std::string_view detail);
    std::vector<Event> events(std::optional<std::string_view> resource, int limit);

    // PRAGMA data_version: changes whenever another connection committed a
    // change since this connection last looked (its own changes do not).
    int64_t data_version();

    // Every row of every table as text, for comparing states in tests.
    std::string dump();

    // How long a statement waits for a lock another connection holds
    // (5 s unless changed).
    void set_busy_timeout(int ms);
    // Copies the write-ahead log into the database and truncates it to
    // zero bytes; false when a reader kept it from finishing.
    bool checkpoint();

    // The connection, for queries this API does not offer, and its
    // statements, each prepared once.
    sqlite3 *db() { return db_; }
    StmtCache &stmts() { return *cache_; }

private:
    // f in a transaction begun with begin, or in the one already open.
    void run_in(const char *begin, const std::function<void()> &f);
    Registry(const std::string &root, Mode mode, int cache_kib, bool fresh_ok);

    std::string root_;
    sqlite3 *db_ = nullptr;
    std::unique_ptr<StmtCache> cache_;
    int tx_depth_ = 0;
};

}  // namespace tqc
