// SPDX-License-Identifier: GPL-2.0-or-later
// The metrics file: text building and its atomic replacement.
#include "metrics.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <utility>

namespace tqc::daemon {

namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when there is none.
size_t utf8_len(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    // The lead byte alone fixes the length: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives
    // 4. A continuation byte such as 0x82 gives 0, so no sequence can start in the middle of a
    // character.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // The length is checked against the end before the loops below read s[i + k].
    if (n == 0 || i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80)
            return 0;
    // The shift leaves just the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for n of 2, 3 or
    // 4. E2 82 AC starts as 0x2, becomes 0x82, then 0x20AC.
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k)
        cp = (cp << 6) | (b(i + k) & 0x3F);
    // Smallest code point that needs n bytes, indexed by n. It refuses overlong forms: C0 AF
    // decodes to 0x2F, below the 0x80 that two bytes require.
    static constexpr uint32_t min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min_cp[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// A label value as the format wants it, appended to out: backslash, double
// quote and line feed escaped, bytes that are not UTF-8 replaced by U+FFFD
// (the parsers refuse invalid UTF-8, and one bad value must not lose the
// whole file).
void append_label_value(std::string &out, std::string_view v) {
    for (size_t i = 0; i < v.size();) {
        char c = v[i];
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
            ++i;
        } else if (c == '\n') {
            out += "\\n";
            ++i;
        } else if (size_t n = utf8_len(v, i)) {
            out.append(v.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            // Moves on by one byte only, so valid text right after a bad byte survives. A value
            // cut off after E2 82 yields two replacement characters.
            ++i;
        }
    }
}

// Leaves out the braces, so that a caller can still add a label of its own, as state_start does.
void append_labels(std::string &out, const ResourceMetrics &r) {
    out += "resource=\"";
    append_label_value(out, r.name);
    out += "\",group=\"";
    append_label_value(out, r.group);
    out += "\",type=\"";
    append_label_value(out, r.type);
    out += '"';
}

// The help text goes out unescaped, so it must hold no line feed or backslash. Call it once per
// family, before that family's samples.
void family(std::string &out, const char *name, const char *type, const char *help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// A sample's line up to its value: name{labels} and a space.
void sample_start(std::string &out, const char *name, std::string_view lbls) {
    out += name;
    out += '{';
    out += lbls;
    out += "} ";
}

// A state sample's line up to the state's value: name{labels,state=".
void state_start(std::string &out, std::string_view lbls) {
    out += "tqcluster_resource_state{";
    out += lbls;
    out += ",state=\"";
}

void append_int(std::string &out, int64_t v) {
    // The longest int64, the minimum with its sign, takes 20 characters, so to_chars cannot run
    // out of room here.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

// Milliseconds as seconds with three decimals, exact for every int64.
void append_seconds(std::string &out, int64_t ms) {
    if (ms < 0)
        out += '-';
    // Negating in unsigned arithmetic keeps the minimum int64 defined, where a plain -ms would
    // overflow. -1500 prints its sign above and goes on as 1500, giving -1.500.
    uint64_t m = ms < 0 ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms);
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, m / 1000);
    out.append(buf, end);
    // The three digits are written one by one to keep leading zeros: 7 ms becomes 0.007, not 0.7.
    const auto frac = static_cast<unsigned>(m % 1000);
    out += '.';
    out += static_cast<char>('0' + frac / 100);
    out += static_cast<char>('0' + frac / 10 % 10);
    out += static_cast<char>('0' + frac % 10);
}

// One integer figure per resource.
struct IntFamily {
    const char *name, *type, *help;
    int64_t ResourceMetrics::*field;
};

// One loop in metrics_text prints this whole table, so a new integer figure needs only a row here
// and an int64_t field in ResourceMetrics.
constexpr IntFamily int_families[] = {
    {"tqcluster_resource_recoveries", "gauge",
     "Recovery restarts of the resource within its current Retry_interval.",
     &ResourceMetrics::recoveries},
    {"tqcluster_resource_recoveries_total", "counter",
     "Recovery restarts of the resource since the daemon started.",
     &ResourceMetrics::recoveries_total},
    {"tqcluster_resource_process_restarts", "gauge",
     "Process-monitor restarts of the resource's processes within its Retry_interval.",
     &ResourceMetrics::pmf_restarts},
    {"tqcluster_resource_failures_total", "counter",
     "Complete failures of the resource seen since the daemon started.",
     &ResourceMetrics::failures_total},
};

}  // namespace

std::string metrics_text(const std::vector<ResourceMetrics> &rs) {
    std::string out;
    metrics_text(rs, out);
    return out;
}

// Replaces whatever out held, so a caller can pass the same string again and spare allocations.
// Without resources the text is empty, with no family headers either.
void metrics_text(const std::vector<ResourceMetrics> &rs, std::string &out) {
    out.clear();
    if (rs.empty())
        return;
    // Every resource's labels, one after the other in one string.
    std::string all;
    // ends[i] is where the labels of resource i stop in the joined string, which is also where
    // those of i + 1 begin.
    std::vector<size_t> ends;
    ends.reserve(rs.size());
    for (const auto &r : rs) {
        append_labels(all, r);
        ends.push_back(all.size());
    }
    // With ends of 40 and 85, resource 1 gets the 45 bytes from 40. The views point into the
    // joined string, which must not change once they are in use.
    auto lbls = [&](size_t i) {
        const size_t from = i == 0 ? 0 : ends[i - 1];
        return std::string_view(all).substr(from, ends[i] - from);
    };

    family(out, "tqcluster_resource_state", "gauge",
           "Resource state: 1 for the state the resource is in, 0 for the others.");
    for (size_t i = 0; i < rs.size(); ++i) {
        const auto &r = rs[i];
        bool known = false;
        for (const char *s : metric_states) {
            state_start(out, lbls(i));
            out += s;
            out += "\"} ";
            const bool in = r.state == s;
            known = known || in;
            out += in ? "1\n" : "0\n";
        }
        // A state outside the known set is still shown rather than lost.
        if (!known) {
            state_start(out, lbls(i));
            append_label_value(out, r.state);
            out += "\"} 1\n";
        }
    }

    // Without a probed resource the probe families are left out entirely, rather than printed as
    // headers with no samples.
    bool any_probe = std::any_of(rs.begin(), rs.end(), [](const auto &r) { return r.has_probe; });
    if (any_probe) {
        struct ProbeFamily {
            const char *name, *help;
            void (*value)(std::string &, const ResourceMetrics &);
        };
        static constexpr ProbeFamily probe_families[] = {
            {"tqcluster_resource_probe_failure_score",
             "Failure sum of the last fault-monitor probe (0 healthy, 100 complete failure).",
             [](std::string &o, const ResourceMetrics &r) { append_int(o, r.probe_sum); }},
            {"tqcluster_resource_probe_duration_seconds",
             "Duration of the last fault-monitor probe.",
             [](std::string &o, const ResourceMetrics &r) { append_seconds(o, r.probe_elapsed_ms); }},
            {"tqcluster_resource_probe_timestamp_seconds",
             "Time of the last fault-monitor probe, seconds since the epoch.",
             [](std::string &o, const ResourceMetrics &r) { append_seconds(o, r.probe_at_ms); }},
        };
        // Families are the outer loop because the text format wants all samples of a metric
        // together under its header.
        for (const auto &f : probe_families) {
            family(out, f.name, "gauge", f.help);
            for (size_t i = 0; i < rs.size(); ++i)
                if (rs[i].has_probe) {
                    sample_start(out, f.name, lbls(i));
                    f.value(out, rs[i]);
                    out += '\n';
                }
        }
    }

    for (const auto &f : int_families) {
        family(out, f.name, f.type, f.help);
        for (size_t i = 0; i < rs.size(); ++i) {
            sample_start(out, f.name, lbls(i));
            append_int(out, rs[i].*f.field);
            out += '\n';
        }
    }
}

namespace {

// mkdir -p with 0755 for each directory made, whatever the umask (the
// daemon runs with 077). 0 or an errno value.
int make_dirs(const std::string &dir) {
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (errno != ENOENT)
        return errno;
    // Parents are made first, down from the nearest one that exists. The slash > 0 test ends the
    // recursion before it would ask for an empty path.
    if (auto slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0)
        if (int rc = make_dirs(dir.substr(0, slash)); rc != 0)
            return rc;
    // EEXIST counts as success, since another process may have made the directory after the stat
    // above.
    if (mkdir(dir.c_str(), 0755) < 0)
        return errno == EEXIST ? 0 : errno;
    // mkdir applies the umask: 0755 under 077 would leave 0700, which other users could not enter.
    return chmod(dir.c_str(), 0755) < 0 ? errno : 0;
}

}  // namespace

int write_metrics(const std::string &dir, const std::vector<ResourceMetrics> &rs) {
    std::string text;
    return write_metrics(dir, rs, text);
}

// Returns 0 or an errno value. text is a work buffer the caller can keep between calls; it is
// overwritten once the directory exists.
int write_metrics(const std::string &dir, const std::vector<ResourceMetrics> &rs, std::string &text) {
    // Not secret: readable by a collector running as another user.
    if (int rc = make_dirs(dir); rc != 0)
        return rc;
    metrics_text(rs, text);
    // The collector reads only *.prom files, so it never sees the
    // temporary one; rename replaces the old file in one step.
    std::string tmp = dir + "/.tqcluster.prom.XXXXXX";
    // mkostemp fills in the X's within tmp itself, so tmp then names the real file. It lies in the
    // target directory because rename cannot cross file systems.
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = 0;
    // mkostemp creates the file as 0600, and the mode must be widened before the rename makes it
    // visible.
    if (fchmod(fd, 0644) < 0)
        err = errno;
    // A write may take only part of the text, so off advances by what was taken; an interrupted
    // write is repeated from the same place.
    for (size_t off = 0; !err && off < text.size();) {
        ssize_t n = ::write(fd, text.data() + off, text.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        else
            off += static_cast<size_t>(n);
    }
    // A write error may surface only at close, so it is checked before the rename. An earlier
    // error is kept as the one reported.
    if (::close(fd) < 0 && !err)
        err = errno;
    if (!err && std::rename(tmp.c_str(), (dir + "/tqcluster.prom").c_str()) < 0)
        err = errno;
    // On failure the previous metrics file stays in place and only the temporary one goes.
    if (err)
        (void)::unlink(tmp.c_str());
    return err;
}

RegistryWatch::RegistryWatch(const std::string &db) {
    auto slash = db.find_last_of('/');
    if (slash == std::string::npos)
        return;
    base_ = db.substr(slash + 1);
    fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd_ < 0)
        return;
    std::string parent = slash == 0 ? "/" : db.substr(0, slash);
    // The directory is watched, not the database file, so that journal files which come and go are
    // noticed too.
    if (inotify_add_watch(fd_, parent.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0) {
        (void)::close(fd_);
        // Marks the watch as absent: drain then reports no change and the destructor closes
        // nothing.
        fd_ = -1;
    }
}

RegistryWatch::~RegistryWatch() {
    if (fd_ >= 0)
        (void)::close(fd_);
}

// The source is left with -1, so that only one object closes the descriptor.
RegistryWatch::RegistryWatch(RegistryWatch &&o) noexcept
    : fd_(std::exchange(o.fd_, -1)), base_(std::move(o.base_)) {}

RegistryWatch &RegistryWatch::operator=(RegistryWatch &&o) noexcept {
    // Without this test, self-assignment would close the descriptor it is about to keep.
    if (this != &o) {
        if (fd_ >= 0)
            (void)::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        base_ = std::move(o.base_);
    }
    return *this;
}

bool RegistryWatch::drain() {
    if (fd_ < 0)
        return false;
    alignas(inotify_event) char buf[4096];
    bool hit = false;
    ssize_t n;
    // Reads on until the non-blocking descriptor has nothing left, even after a hit, so that
    // handled events do not wake the caller again.
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
        for (char *p = buf; p < buf + n;) {
            auto *e = reinterpret_cast<inotify_event *>(p);
            if (e->len > 0) {
                std::string_view name(e->name);
                // For a base of r.db, r.db-wal and r.db-journal count as changes, while r.db-shm
                // and r.db2 do not.
                if (name == base_ || (name.starts_with(base_) &&
                                      (name.substr(base_.size()) == "-wal" ||
                                       name.substr(base_.size()) == "-journal")))
                    hit = true;
            }
            // Events vary in size: len covers the name with its padding, so header plus len leads
            // to the next one.
            p += sizeof(inotify_event) + e->len;
        }
    }
    return hit;
}

}  // namespace tqc::daemon
