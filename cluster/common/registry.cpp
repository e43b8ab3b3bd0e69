// SPDX-License-Identifier: GPL-2.0-or-later
// The cluster root and the SQLite registry.
#include "registry.h"

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "error.h"
#include "schema.h"
#include "stmt.h"

namespace tqc {
namespace {


// How long SQLite waits for another connection's lock before a statement fails as busy. The
// constructor sets it, and set_busy_timeout can replace it for one connection.
constexpr int busy_timeout_ms = 5000;
// Upper limit per resource, applied by add_fm_report after its pruning by age.
constexpr int fm_reports_kept = 1000;
// How long failure reports are kept when a resource has no Retry_interval.
constexpr int64_t fm_failures_kept_s = 300;
// Shared by all resources together; add_event enforces it by id.
constexpr int events_kept = 10000;

void exec(sqlite3 *db, const char *sql) { exec_sql(db, sql); }

// Packs enum_values into one column for add_type; find_type takes it apart with split_list.
// Nothing is quoted, so an item must not contain a comma.
std::string join(const std::vector<std::string> &items)
{
    std::string out;
    for (const auto &s : items)
        out += (out.empty() ? "" : ",") + s;
    return out;
}

// Can be repeated: an existing directory is accepted and closed to group and others. Missing
// parents are not created and make it throw.
void make_private_dir(const std::string &path)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw Error(TQDS_EREGISTRY, "cannot create " + path + ": " + strerror(errno));
    // EEXIST is also what mkdir gives for a plain file of that name, so the type is checked. stat
    // follows links, so a link to a directory passes.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw Error(TQDS_EREGISTRY, path + " is not a directory");
    // 077 selects the bits of group and others: 0755 leaves 055 and is changed, 0700 leaves 0 and
    // chmod is not called at all.
    if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0)
        throw Error(TQDS_EREGISTRY, "cannot make " + path + " private: " + strerror(errno));
}

// An object with text relocations had its read-only segments written by the
// loader; their pages are no longer copies of the file.
bool has_text_relocations(const dl_phdr_info *info)
{
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_DYNAMIC)
            continue;
        // p_vaddr is relative to where the object was loaded, so dlpi_addr has to be added before
        // the table can be read.
        const auto *dyn = reinterpret_cast<const ElfW(Dyn) *>(info->dlpi_addr + ph.p_vaddr);
        // The table has no length and ends at DT_NULL. Text relocations can be announced by a tag
        // of their own or by a bit in DT_FLAGS, so both are looked for.
        for (; dyn->d_tag != DT_NULL; ++dyn)
            if (dyn->d_tag == DT_TEXTREL ||
                (dyn->d_tag == DT_FLAGS && (dyn->d_un.d_val & DF_TEXTREL)))
                return true;
    }
    return false;
}

}  // namespace

// Lowers resident memory by dropping the pages of read-only segments, this function's own among
// them. The kernel reads a page back from its file at the next access, so the cost is page faults
// and not lost content.
void release_code_pages()
{
    // The ranges are collected first and dropped after the walk: the walk
    // reads every object's program headers, which lie in its first
    // read-only segment, and would fault a dropped one straight back in.
    struct Ranges {
        // Fixed arrays, so the walk allocates nothing. Beyond 64 ranges the remaining segments
        // simply stay resident.
        uintptr_t start[64], end[64];
        int count = 0;
    } ranges;
    (void)dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) -> int {
            auto *r = static_cast<Ranges *>(data);
            // The vDSO is no file mapping; its pages cannot be dropped.
            if (info->dlpi_name && strstr(info->dlpi_name, "linux-vdso"))
                return 0;
            // Dropping such pages would bring back the file's unrelocated code.
            if (has_text_relocations(info))
                return 0;
            const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
            for (int i = 0; i < info->dlpi_phnum && r->count < 64; ++i) {
                const ElfW(Phdr) &ph = info->dlpi_phdr[i];
                // Only segments that are never written: their pages are
                // clean copies of the file, so dropping them loses nothing.
                if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W))
                    continue;
                // madvise needs a page-aligned start. With 4096-byte pages a segment from 0x1234
                // to 0x3210 becomes the range 0x1000 to 0x4000.
                r->start[r->count] = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
                r->end[r->count] =
                    (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1);
                ++r->count;
            }
            // 0 tells dl_iterate_phdr to go on with the next object; any other value would end the
            // walk.
            return 0;
        },
        &ranges);
    for (int i = 0; i < ranges.count; ++i)
        (void)madvise(reinterpret_cast<void *>(ranges.start[i]), ranges.end[i] - ranges.start[i],
                      MADV_DONTNEED);
}

// A variable that is set but empty counts as unset, so the root never becomes "" and paths never
// start at "/" by accident.
std::string root_dir()
{
    const char *env = getenv("TQCLUSTER_ROOT");
    return env && *env ? env : "/var/lib/tqcluster";
}
std::string registry_file(const std::string &root) { return root + "/registry.db"; }
std::string log_file(const std::string &root) { return root + "/log/messages"; }
std::string run_dir(const std::string &root) { return root + "/run"; }

// Wall-clock time, comparable between processes and across reboots, but it can step backwards.
// That is why the queries for the latest report or event order by id and not by this value.
int64_t now_ms()
{
    timespec ts{};
    (void)clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string format_time_ms(int64_t ms)
{
    // Years 1970 to 9999 from the days since the epoch (the proleptic
    // Gregorian calendar, as gmtime has it), without gmtime's time-zone
    // lock and printf: a listing formats thousands of these.
    constexpr int64_t kEnd = 253402300800000;  // 10000-01-01T00:00:00Z
    if (ms >= 0 && ms < kEnd) {
        // 1714564800123 gives 19844 days and a rest of 43200123 ms, which is 12:00:00.123.
        const int64_t days = ms / 86400000;
        int64_t rest = ms % 86400000;
        // Howard Hinnant's civil_from_days, for days >= 0.
        const int64_t z = days + 719468;
        // The calendar is counted from 1 March of year 0 in eras of 400 years, 146097 days each.
        // Day 19844 becomes z = 739312, era 5 and day 8827 of that era.
        const int64_t era = z / 146097;
        const int64_t doe = z - era * 146097;
        // Takes the leap days out before dividing by 365: (8827 - 6) / 365 gives year 24 of the
        // era.
        const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
        const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
        // Months count from March = 0, which puts the leap day at the end of the year. Day 61 of
        // the year gives mp = 2, so day 1 of month 5: 2024-05-01.
        const int64_t mp = (5 * doy + 2) / 153;
        const int64_t day = doy - (153 * mp + 2) / 5 + 1;
        const int64_t month = mp < 10 ? mp + 3 : mp - 9;
        // January and February end a year that began in March and so belong to the next calendar
        // year.
        const int64_t year = yoe + era * 400 + (month <= 2);
        const int64_t hour = rest / 3600000;
        rest %= 3600000;
        const int64_t minute = rest / 60000;
        rest %= 60000;
        const int64_t second = rest / 1000, milli = rest % 1000;
        // Holds the 24 characters and the terminating zero. The separators come from this
        // template; digits() overwrites only the number fields.
        char buf[25] = "0000-00-00T00:00:00.000Z";
        auto digits = [&buf](size_t at, int64_t v, int n) {
            // Fills from the right, so short numbers keep their leading zeros: 5 in two digits
            // gives "05".
            for (int i = n - 1; i >= 0; --i, v /= 10)
                buf[at + static_cast<size_t>(i)] = static_cast<char>('0' + v % 10);
        };
        digits(0, year, 4);
        digits(5, month, 2);
        digits(8, day, 2);
        digits(11, hour, 2);
        digits(14, minute, 2);
        digits(17, second, 2);
        digits(20, milli, 3);
        return std::string(buf, 24);
    }
    time_t secs = static_cast<time_t>(ms / 1000);
    tm t{};
    (void)gmtime_r(&secs, &t);
    char buf[96];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900,
             t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
             static_cast<int>(ms % 1000));
    return buf;
}

// A value set on the resource wins even when it is the empty string. Nothing is returned only when
// the type has no default either.
std::optional<std::string> effective_value(const PropDecl &prop, const Resource &r)
{
    auto it = r.props.find(prop.name);
    if (it != r.props.end())
        return it->second;
    return prop.default_value;
}

// May be run again on an existing root: directories and file are kept, their modes tightened, and
// the schema is created only where the version is still 0.
void Registry::initialize(const std::string &root)
{
    make_private_dir(root);
    make_private_dir(root + "/log");
    make_private_dir(run_dir(root));
    // Where the operator links the alert programs wanted (tqclusterd's
    // default alerts directory).
    make_private_dir(root + "/alerts");
    std::string file = registry_file(root);
    // Created here so that SQLite's files (it gives the -wal and -shm files
    // the database's mode) are private from the start.
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw Error(TQDS_EREGISTRY, "cannot create " + file + ": " + strerror(errno));
    (void)fchmod(fd, 0600);
    // Closed before SQLite opens the file: closing any descriptor of a file drops the POSIX locks
    // the whole process holds on it, SQLite's included.
    close(fd);

    // The last argument lets the constructor accept version 0; the public constructor refuses it.
    Registry reg(root, Mode::read_write, 256, true);
    // Prepared anew at each call, so it also sees a schema that another process has committed
    // meanwhile.
    auto version = [&] {
        Stmt v(reg.db_, "PRAGMA user_version");
        v.step();
        return v.i64(0);
    };
    if (version() != 0)
        return;
    // Several initializations of one root at once: the write lock taken
    // first decides, and the others find the schema there. Switching the
    // journal mode does not wait for a lock another one holds, so the
    // whole step is tried again for a bounded time.
    for (int attempt = 1;; ++attempt) {
        try {
            // Must stay outside the transaction, since SQLite cannot change into WAL mode within
            // one. The mode is stored in the file, so later connections find it set.
            exec(reg.db_, "PRAGMA journal_mode=WAL");
            reg.transaction([&] {
                // Asked again under the write lock: another initialization may have committed its
                // schema since the check before the loop.
                if (version() != 0)
                    return;
                // The first schema, then every upgrade: one path for new and old.
                create_schema(reg.db_);
            });
            return;
        } catch (const Error &) {
            // Gives up at the hundredth failure, after 99 pauses of 20 ms, about 2 s, plus
            // whatever time SQLite spent waiting for locks.
            if (attempt >= 100)
                throw;
            usleep(20 * 1000);
            // The failure may just mean that another process was finishing the same work; then
            // there is nothing left to do.
            if (version() != 0)
                return;
        }
    }
}

namespace {

// Why this user may not use the registry, and what to do: the root is
// private to its owner (normally root).
std::string denied_message(const std::string &root, const std::string &file, bool read, int err)
{
    // A root inside a directory this user may not enter cannot be looked
    // at: the nearest directory above it that can tells whose it is. The
    // owner goes by number: the method programs link this statically,
    // without the name service.
    std::string owner;
    struct stat st {};
    // Cuts one component per round, as in /var/lib/x, /var/lib, /var, and ends at the empty
    // string.
    for (std::string dir = root; !dir.empty(); dir = dir.substr(0, dir.find_last_of('/'))) {
        if (stat(dir.c_str(), &st) == 0) {
            owner = st.st_uid == 0 ? "root" : "uid " + std::to_string(st.st_uid);
            break;
        }
        // In a relative path without a slash find_last_of gives npos, and substr would return the
        // same string forever.
        if (dir.find('/') == std::string::npos)
            break;
    }
    std::string msg = std::string("cannot ") + (read ? "read" : "change") + " the registry " + file +
                      ": " + strerror(err);
    // On a read-only file system another user would fare no better, so the advice about the owner
    // is left out.
    if (err == EROFS)
        return msg;
    return msg + " (the cluster root " + root + " belongs to " + (owner.empty() ? "another user" : owner) +
           "; run tqcluster as " + (owner.empty() ? "that user" : owner) + ", e.g. with sudo)";
}

}  // namespace

Registry::Registry(const std::string &root, Mode mode, int cache_kib)
    : Registry(root, mode, cache_kib, false)
{
}

// Checks access first for a clear message, then opens, sets up the connection and checks the
// schema version. A connection that fails one of the later steps is closed again before the
// exception leaves.
Registry::Registry(const std::string &root, Mode mode, int cache_kib, bool fresh_ok)
    : root_(root)
{
    std::string file = registry_file(root);
    // SQLite would create a missing file on a read-write open; a registry
    // exists only after initialize().
    // A root this user may not enter looks the same as a missing file to
    // access(F_OK): that is a matter of permissions, not of init.
    int need = mode == Mode::read_only ? R_OK : R_OK | W_OK;
    // AT_EACCESS asks with the effective user, the one the open will use. An error not handled
    // below is left for SQLite's open to report.
    if (faccessat(AT_FDCWD, file.c_str(), need, AT_EACCESS) != 0) {
        if (errno == ENOENT)
            throw Error(TQDS_EREGISTRY, "no registry at " + file + " (run 'tqcluster init')");
        if (errno == EACCES || errno == EPERM || errno == EROFS)
            throw Error(TQDS_EPERM, denied_message(root, file, mode == Mode::read_only, errno));
    }
    // NOMUTEX turns off SQLite's own locking of the connection, so one Registry must not be used
    // by two threads at once.
    int flags = (mode == Mode::read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        // A failed open normally still yields a handle. It carries the message, which must be read
        // before the handle is closed.
        std::string msg = "cannot open " + file + ": " +
                          (db_ ? sqlite3_errmsg(db_) : "out of memory");
        sqlite3_close(db_);
        db_ = nullptr;
        throw Error(TQDS_EREGISTRY, msg);
    }
    cache_ = std::make_unique<StmtCache>(db_);
    try {
        // Set before the first statement, because even reading the version can meet another
        // connection's lock.
        sqlite3_busy_timeout(db_, busy_timeout_ms);
        // A negative cache_size is in KiB, a positive one in pages. Foreign keys are a setting of
        // the connection, not of the file, so every open has to turn them on.
        exec(db_, ("PRAGMA cache_size=-" + std::to_string(cache_kib) +
                   ";PRAGMA foreign_keys=ON;PRAGMA synchronous=NORMAL")
                      .c_str());
        Stmt v(db_, "PRAGMA user_version");
        v.step();
        int64_t version = v.i64(0);
        // Older schemas are upgraded in place, also when the registry is opened read-only. A
        // version newer than this program knows falls through to the error below.
        if (version >= 1 && version < schema_version) {
            upgrade_registry_file(file);
            version = schema_version;
        }
        // A fresh file (version 0) is accepted only by initialize.
        if (version != schema_version && !(version == 0 && fresh_ok))
            throw Error(TQDS_EREGISTRY, file + " has schema version " +
                                            std::to_string(version) + ", not " +
                                            std::to_string(schema_version));
        // A foreign SQLite file can have version 0 too. Any object in it shows that it is not
        // ours, and initialize must not put its tables there.
        if (version == 0) {
            Stmt t(db_, "SELECT count(*) FROM sqlite_master");
            t.step();
            if (t.i64(0) != 0)
                throw Error(TQDS_EREGISTRY, file + " is not a registry");
        }
    } catch (...) {
        // The destructor does not run when the constructor throws, so the same clean-up is done
        // here, in the same order.
        cache_.reset();
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

Registry::~Registry()
{
    // Statements first: a connection with statements left is not closed.
    cache_.reset();
    // A moved-from object arrives here with a null handle, which sqlite3_close ignores.
    sqlite3_close(db_);
}

// Connection and statement cache move together, since the cached statements belong to that
// connection.
Registry::Registry(Registry &&other) noexcept
    : root_(std::move(other.root_)), db_(other.db_), cache_(std::move(other.cache_)),
      tx_depth_(other.tx_depth_)
{
    // Otherwise both destructors would close the same connection. The source must not be queried
    // afterwards.
    other.db_ = nullptr;
}

void Registry::set_busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }

// Copies the write-ahead log into the database and cuts the log to zero length. Readers or writers
// that outlast the busy timeout make it return false, not throw.
bool Registry::checkpoint()
{
    int log = 0, done = 0;
    return sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &done) ==
           SQLITE_OK;
}

// IMMEDIATE takes the write lock at the start, so what f checks first, such as "this name is
// free", still holds when it writes.
void Registry::transaction(const std::function<void()> &f)
{
    run_in("BEGIN IMMEDIATE", f);
}

// A plain BEGIN takes no lock yet; the first read fixes the state that all later reads in f see.
// In WAL mode this does not hold up writers.
void Registry::snapshot(const std::function<void()> &f)
{
    run_in("BEGIN", f);
}

void Registry::run_in(const char *begin, const std::function<void()> &f)
{
    // A nested call joins the outer transaction. This is how add_event inside add_type is
    // committed or rolled back together with the type.
    if (tx_depth_ > 0) {
        f();
        return;
    }
    // Comes before the depth is raised: if BEGIN fails, the depth stays 0 and the next call starts
    // afresh.
    exec(db_, begin);
    ++tx_depth_;
    try {
        f();
        // Inside the try, so that a failing COMMIT is rolled back too and leaves no transaction
        // open.
        exec(db_, "COMMIT");
        --tx_depth_;
    } catch (...) {
        // The result of ROLLBACK is ignored because SQLite may already have rolled back by itself;
        // the caller gets the original exception.
        --tx_depth_;
        (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::optional<TypeDecl> Registry::find_type(std::string_view name)
{
    Stmt t(*cache_, "SELECT name, method_dir, debug_level FROM types WHERE name=?");
    if (!t.bind(name).step())
        return std::nullopt;
    TypeDecl type;
    type.name = t.text(0);
    type.method_dir = t.text(1);
    type.debug_level = static_cast<int>(t.i64(2));
    Stmt m(*cache_, "SELECT method, program FROM type_methods WHERE type=?");
    m.bind(name);
    while (m.step())
        type.methods[m.text(0)] = m.text(1);
    // seq is the position add_type stored, so the properties come back in the order in which they
    // were declared.
    Stmt p(*cache_, "SELECT name, kind, standard, default_value, min, max, enum_values, "
                "tunable, format, description FROM type_props WHERE type=? ORDER BY seq");
    p.bind(name);
    while (p.step()) {
        PropDecl &d = type.props.emplace_back();
        d.name = p.text(0);
        // A name that is not recognised falls back to string, as tunable and format below fall
        // back to anytime and any, so the type still loads.
        d.kind = kind_from_name(p.text(1)).value_or(Kind::string);
        d.standard = p.i64(2) != 0;
        // NULL stays "no default", which effective_value tells apart from an empty default.
        d.default_value = p.opt_text(3);
        d.min = p.opt_i64(4);
        d.max = p.opt_i64(5);
        d.enum_values = split_list(p.text(6));
        d.tunable = tunable_from_name(p.text(7)).value_or(Tunable::anytime);
        d.format = format_from_name(p.text(8)).value_or(Format::any);
        d.description = p.text(9);
    }
    return type;
}

TypeDecl Registry::type(std::string_view name)
{
    auto t = find_type(name);
    if (!t)
        throw Error(TQDS_ENORESOURCE, "no resource type " + std::string(name));
    // *t is not a local variable by itself, so without the move the whole declaration would be
    // copied.
    return std::move(*t);
}

std::vector<std::string> Registry::type_names()
{
    std::vector<std::string> names;
    Stmt s(*cache_, "SELECT name FROM types ORDER BY name");
    while (s.step())
        names.push_back(s.text(0));
    return names;
}

// Check, rows and event share one transaction: a type is there with all its methods and
// properties, or not at all.
void Registry::add_type(const TypeDecl &type)
{
    transaction([&] {
        if (find_type(type.name))
            throw Error(TQDS_EINVAL, "resource type " + type.name + " already exists");
        Stmt(*cache_, "INSERT INTO types(name, method_dir, debug_level) VALUES(?,?,?)")
            .bind(type.name, type.method_dir, type.debug_level)
            .run();
        for (const auto &[method, program] : type.methods)
            Stmt(*cache_, "INSERT INTO type_methods VALUES(?,?,?)")
                .bind(type.name, method, program)
                .run();
        int seq = 0;
        // No column list, so the values have to follow the table's column order, and a new column
        // in type_props needs a value here as well.
        for (const auto &d : type.props)
            Stmt(*cache_, "INSERT INTO type_props VALUES(?,?,?,?,?,?,?,?,?,?,?,?)")
                .bind(type.name, d.name, seq++, std::string(kind_name(d.kind)),
                      d.standard ? 1 : 0, d.default_value, d.min, d.max,
                      join(d.enum_values), std::string(tunable_name(d.tunable)),
                      std::string(format_name(d.format)), d.description)
                .run();
        add_event("", "type_added", type.name);
    });
}

void Registry::set_debug_level(std::string_view type, int level)
{
    transaction([&] {
        Stmt(*cache_, "UPDATE types SET debug_level=? WHERE name=?").bind(level, type).run();
        // An UPDATE that matches no row is no error in SQL, so the row count reveals an unknown
        // type. It must be read before add_event runs, whose own statements change it.
        if (sqlite3_changes(db_) == 0)
            throw Error(TQDS_ENORESOURCE, "no resource type " + std::string(type));
        add_event("", "type_debug", std::string(type) + " " + std::to_string(level));
    });
}

namespace {

void load_props(StmtCache &cache, Resource &r)
{
    Stmt p(cache, "SELECT name, value FROM resource_props WHERE resource=?");
    p.bind(r.name);
    while (p.step())
        r.props[p.text(0)] = p.text(1);
}

// resource_row reads these columns by number, so the order has to change in both places together.
constexpr const char *resource_columns =
    "SELECT name, grp, type, status, status_message, status_at FROM resources ";

Resource resource_row(Stmt &s)
{
    Resource r;
    r.name = s.text(0);
    r.group = s.text(1);
    r.type = s.text(2);
    r.status = static_cast<int>(s.i64(3));
    r.status_message = s.text(4);
    r.status_at = s.i64(5);
    return r;
}

}  // namespace

std::optional<Resource> Registry::find_resource(std::string_view name)
{
    Stmt s(*cache_, std::string(resource_columns) + "WHERE name=?");
    if (!s.bind(name).step())
        return std::nullopt;
    Resource r = resource_row(s);
    load_props(*cache_, r);
    return r;
}

Resource Registry::resource(std::string_view name)
{
    auto r = find_resource(name);
    if (!r)
        throw Error(TQDS_ENORESOURCE, "no resource " + std::string(name));
    return std::move(*r);
}

std::vector<Resource> Registry::resources()
{
    std::vector<Resource> all;
    // One read transaction: the rows and their properties from one
    // snapshot, and the log's read lock taken once instead of per statement.
    snapshot([&] {
        all = resource_rows();
        add_properties(all);
    });
    return all;
}

// Leaves props empty; add_properties fills them and relies on this order by name.
std::vector<Resource> Registry::resource_rows()
{
    std::vector<Resource> all;
    Stmt s(*cache_, std::string(resource_columns) + "ORDER BY name");
    while (s.step())
        all.push_back(resource_row(s));
    return all;
}

void Registry::add_properties(std::vector<Resource> &rows)
{
    // Every property in one statement, in the same order as the rows (both
    // by name, binary): a thousand resources are one scan, not a thousand
    // lookups.
    Stmt p(*cache_, "SELECT resource, name, value FROM resource_props ORDER BY resource, name");
    auto r = rows.begin();
    while (p.step()) {
        const std::string owner = p.text(0);
        // Both lists are sorted, so the cursor only moves forward. With rows a and c, a property
        // of b moves it to c and is skipped, and the next property of c then matches.
        while (r != rows.end() && r->name < owner)
            ++r;
        if (r == rows.end())
            break;
        // Names arrive in ascending order within one resource, so each new entry belongs at the
        // end of the map and the hint saves the search.
        if (r->name == owner)
            r->props.emplace_hint(r->props.end(), p.text(1), p.text(2));
    }
}

std::vector<std::string> Registry::group_names()
{
    std::vector<std::string> names;
    Stmt s(*cache_, "SELECT name FROM groups ORDER BY name");
    while (s.step())
        names.push_back(s.text(0));
    return names;
}

void Registry::add_resource(const Resource &r)
{
    transaction([&] {
        if (find_resource(r.name))
            throw Error(TQDS_EINVAL, "resource " + r.name + " already exists");
        if (!find_type(r.type))
            throw Error(TQDS_ENORESOURCE, "no resource type " + r.type);
        // A group comes into being with its first resource; for later ones the existing row is
        // kept.
        Stmt(*cache_, "INSERT OR IGNORE INTO groups(name) VALUES(?)").bind(r.group).run();
        // status_at is the time of creation; the one in r is not used.
        Stmt(*cache_, "INSERT INTO resources(name, grp, type, status, status_message, status_at) VALUES(?,?,?,?,?,?)")
            .bind(r.name, r.group, r.type, r.status, r.status_message, now_ms())
            .run();
        for (const auto &[name, value] : r.props)
            Stmt(*cache_, "INSERT INTO resource_props VALUES(?,?,?)")
                .bind(r.name, name, value)
                .run();
        add_event(r.name, "created", "group " + r.group + ", type " + r.type);
    });
}

// An empty optional deletes the row, after which effective_value falls back to the type's default;
// an empty string is stored as a value. Unsetting a property that was not set succeeds and is
// logged as well.
void Registry::set_property(std::string_view resource, std::string_view name,
                            const std::optional<std::string> &value)
{
    transaction([&] {
        if (!find_resource(resource))
            throw Error(TQDS_ENORESOURCE, "no resource " + std::string(resource));
        if (value)
            Stmt(*cache_, "INSERT OR REPLACE INTO resource_props VALUES(?,?,?)")
                .bind(resource, name, *value)
                .run();
        else
            Stmt(*cache_, "DELETE FROM resource_props WHERE resource=? AND name=?")
                .bind(resource, name)
                .run();
        add_event(resource, value ? "property_set" : "property_unset", name);
    });
}

void Registry::remove_resource(std::string_view name)
{
    transaction([&] {
        // Throws for an unknown name, and has to come before the DELETE because the group is
        // needed afterwards.
        auto r = resource(name);
        Stmt(*cache_, "DELETE FROM resources WHERE name=?").bind(name).run();
        // Removes the group with its last member. This only works after the resource's own row is
        // gone, or the row would keep the group alive.
        Stmt(*cache_, "DELETE FROM groups WHERE name=? AND NOT EXISTS "
                  "(SELECT 1 FROM resources WHERE grp=?)")
            .bind(r.group, r.group)
            .run();
        add_event(name, "deleted", "");
    });
}

void Registry::set_status(std::string_view resource, int status, std::string_view message)
{
    transaction([&] {
        Stmt(*cache_, "UPDATE resources SET status=?, status_message=?, status_at=? WHERE name=?")
            .bind(status, message, now_ms(), resource)
            .run();
        if (sqlite3_changes(db_) == 0)
            throw Error(TQDS_ENORESOURCE, "no resource " + std::string(resource));
        add_event(resource, "status", std::to_string(status) + " " + std::string(message));
    });
}

int64_t Registry::add_fm_report(std::string_view resource, int64_t sum, int64_t elapsed_ms)
{
    // Taken before the transaction, so waiting for the write lock does not shift the report's
    // time.
    const int64_t at = now_ms();
    transaction([&] {
        // The resource's Retry_interval: its own value, else its type's default.
        Stmt keep(*cache_, "SELECT coalesce((SELECT value FROM resource_props WHERE resource=r.name "
                       "AND name='Retry_interval'), (SELECT default_value FROM type_props "
                       "WHERE type=r.type AND name='Retry_interval')) FROM resources r "
                       "WHERE r.name=?");
        // No row means no such resource. A row holding NULL means that neither it nor its type has
        // a Retry_interval, and then fm_failures_kept_s applies.
        if (!keep.bind(resource).step())
            throw Error(TQDS_ENORESOURCE, "no resource " + std::string(resource));
        const int64_t keep_ms = keep.opt_i64(0).value_or(fm_failures_kept_s) * 1000;
        Stmt(*cache_, "INSERT INTO fm_reports(resource, sum, elapsed_ms, at) VALUES(?,?,?,?)")
            .bind(resource, sum, elapsed_ms, at)
            .run();
        const int64_t id = sqlite3_last_insert_rowid(db_);
        // Older reports of sum 0 or less go as soon as a newer report arrives, while failures stay
        // for the retry interval: with 600 s, those from the last 600000 ms. id<?2 protects the
        // row just inserted.
        Stmt(*cache_, "DELETE FROM fm_reports WHERE resource=?1 AND id<?2 AND (sum<=0 OR at<?3)")
            .bind(resource, id, at - keep_ms)
            .run();
        // Offset 1000 from the newest finds the 1001st report, and it goes with all older ones.
        // With fewer reports the subquery is NULL and nothing is deleted.
        Stmt(*cache_, "DELETE FROM fm_reports WHERE resource=?1 AND id <= (SELECT id FROM "
                  "fm_reports WHERE resource=?1 ORDER BY id DESC LIMIT 1 OFFSET ?2)")
            .bind(resource, fm_reports_kept)
            .run();
    });
    return at;
}

void Registry::clear_fm_reports(std::string_view resource)
{
    transaction([&] { Stmt(*cache_, "DELETE FROM fm_reports WHERE resource=?").bind(resource).run(); });
}

int64_t Registry::revision()
{
    Stmt s(*cache_, "SELECT n FROM registry_rev");
    return s.step() ? s.i64(0) : 0;
}

// Strictly greater, so a caller that passes the revision it last saw gets only later changes. Rows
// and properties are read from one snapshot and match each other.
std::vector<Resource> Registry::resources_since(int64_t rev)
{
    std::vector<Resource> changed;
    snapshot([&] {
        Stmt s(*cache_, std::string(resource_columns) + "WHERE rev > ? ORDER BY name");
        s.bind(rev);
        while (s.step())
            changed.push_back(resource_row(s));
        for (auto &r : changed)
            load_props(*cache_, r);
    });
    return changed;
}

// Complements resources_since, which cannot show rows that are gone. To make both answers fit
// together, call them within one snapshot().
std::vector<std::string> Registry::removed_since(int64_t rev)
{
    std::vector<std::string> names;
    Stmt s(*cache_, "SELECT name FROM removed_resources WHERE rev > ?");
    s.bind(rev);
    while (s.step())
        names.push_back(s.text(0));
    return names;
}

// SQLite changes this number when another connection commits, not for this connection's own
// writes. It is good only for comparing with an earlier value from the same connection.
int64_t Registry::data_version()
{
    Stmt s(*cache_, "PRAGMA data_version");
    return s.step() ? s.i64(0) : 0;
}

std::optional<FmReport> Registry::last_fm_report(std::string_view resource)
{
    Stmt s(*cache_, "SELECT sum, elapsed_ms, at FROM fm_reports WHERE resource=? "
                "ORDER BY id DESC LIMIT 1");
    if (!s.bind(resource).step())
        return std::nullopt;
    return FmReport{s.i64(0), s.i64(1), s.i64(2)};
}

// A resource without any report is missing from the map, as the join drops it.
std::map<std::string, FmReport> Registry::last_fm_reports()
{
    std::map<std::string, FmReport> out;
    // One index seek per resource, rather than a scan of every report kept.
    Stmt s(*cache_, "SELECT r.name, f.sum, f.elapsed_ms, f.at FROM resources r JOIN fm_reports f ON f.id = "
                    "(SELECT id FROM fm_reports WHERE resource=r.name ORDER BY id DESC LIMIT 1)");
    while (s.step())
        out.emplace(s.text(0), FmReport{s.i64(1), s.i64(2), s.i64(3)});
    return out;
}

std::vector<FmReport> Registry::fm_reports_since(std::string_view resource, int64_t since_ms)
{
    std::vector<FmReport> out;
    Stmt s(*cache_, "SELECT sum, elapsed_ms, at FROM fm_reports WHERE resource=? AND at>=? "
                "ORDER BY id");
    s.bind(resource, since_ms);
    while (s.step())
        out.push_back({s.i64(0), s.i64(1), s.i64(2)});
    return out;
}

// Called inside another method's transaction it joins that one, so a change and its event are
// stored together or not at all.
void Registry::add_event(std::string_view resource, std::string_view kind,
                         std::string_view detail)
{
    transaction([&] {
        Stmt(*cache_, "INSERT INTO events(at, resource, kind, detail) VALUES(?,?,?,?)")
            .bind(now_ms(), resource, kind, detail)
            .run();
        // Trims by distance from the newest id: at id 12000 everything up to 2000 goes.
        Stmt(*cache_, "DELETE FROM events WHERE id <= (SELECT max(id) FROM events) - ?")
            .bind(events_kept)
            .run();
    });
}

std::vector<Event> Registry::events(std::optional<std::string_view> resource, int limit)
{
    std::vector<Event> out;
    // With no resource given ?1 is NULL and every event matches; an empty name matches only events
    // that belong to no resource. Descending order makes the limit keep the newest ones.
    Stmt s(*cache_, "SELECT id, at, resource, kind, detail FROM events "
                "WHERE ?1 IS NULL OR resource=?1 ORDER BY id DESC LIMIT ?2");
    s.bind(resource ? std::optional<std::string>(std::string(*resource)) : std::nullopt,
           limit);
    while (s.step())
        out.push_back({s.i64(0), s.i64(1), s.text(2), s.text(3), s.text(4)});
    // Turned round, so the caller gets them oldest first.
    return {out.rbegin(), out.rend()};
}

std::string Registry::dump()
{
    std::string out;
    Stmt tables(db_, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
    std::vector<std::string> names;
    while (tables.step())
        names.push_back(tables.text(0));
    for (const auto &t : names) {
        // Revisions count writes, not what the registry holds: a write of
        // the same values moves them.
        if (t == "registry_rev")
            continue;
        out += "[" + t + "]\n";
        // The rev column is left out of resources for the same reason as registry_rev above: two
        // registries with equal content should give equal text.
        const std::string cols = t == "resources" ? "name, grp, type, status, status_message, status_at" : "*";
        Stmt rows(db_, ("SELECT " + cols + " FROM \"" + t + "\" ORDER BY rowid").c_str());
        while (rows.step()) {
            for (int c = 0; c < rows.columns(); ++c) {
                auto v = rows.opt_text(c);
                out += (v ? *v : "NULL");
                out += '|';
            }
            out += '\n';
        }
    }
    return out;
}

}  // namespace tqc
