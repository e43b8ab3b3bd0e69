// SPDX-License-Identifier: GPL-2.0-or-later
// The recording fake framework (see fake.h).
#include "fake.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <set>

namespace fake {
namespace {

// Everything scripted and everything recorded sits in this one object. Each tqds_ function below
// records its call first, so failed calls show up too, then answers from the fields or the Step
// queue. Tests change it through state() and start afresh with reset().
State the_state;

// Frees the host names first, then the array, then the list, mirroring the three kinds of new in
// tqds_get_netaddr_list. Both the explicit free and the Storage destructor come through here.
void delete_netaddr_list(tqds_netaddr_list_t *list)
{
    for (int i = 0; i < list->count; i++)
        delete[] list->netaddrs[i].hostname;
    delete[] list->netaddrs;
    delete list;
}

// Storage behind the pointers the fake hands out; valid until reset().
struct Storage {
    // Each text vector owns the characters that its pointer vector refers to, and the C struct
    // refers to the pointer vector. Refilling the text therefore requires rebuilding the other
    // two, as the getters do on each call.
    std::vector<std::string> confdir_text;
    std::vector<char *> confdir_ptrs;
    tqds_strarr_t confdir{};
    std::vector<std::string> host_text;
    std::vector<char *> host_ptrs;
    tqds_strarr_t hosts{};
    std::vector<tqds_port_t> port_entries;
    tqds_port_list_t ports{};
    // The latest record for each property name. Reading the same name again replaces the entry and
    // frees the earlier record, so a pointer from the first read does not outlive the second.
    std::map<std::string, std::unique_ptr<tqds_prop_value_t>> records;
    // Address lists handed out and not freed: a program that keeps its list
    // for life (the probe daemon) leaves it here, freed by reset() and at exit.
    std::set<tqds_netaddr_list_t *> netaddr_lists;

    Storage() = default;
    // Copying is ruled out because two copies would free the same address lists, and the copied
    // pointers would still refer to the first object's text.
    Storage(const Storage &) = delete;
    Storage &operator=(const Storage &) = delete;
    ~Storage()
    {
        for (tqds_netaddr_list_t *list : netaddr_lists)
            delete_netaddr_list(list);
    }
};
Storage storage;
int handle_object;

// The handle is the address of a static int, used only as a recognisable non-null value; nothing
// here looks behind it.
tqds_handle_t the_handle() { return reinterpret_cast<tqds_handle_t>(&handle_object); }

void record(std::string name, std::vector<std::string> args)
{
    the_state.calls.push_back({std::move(name), std::move(args)});
}

// Takes the oldest scripted step off the queue. With two steps scripted for a call, the first two
// calls get them in order and the third gets the default Step. Advancing the clock by the step's
// times is left to the caller.
Step next_step(const std::string &call)
{
    auto it = the_state.script.find(call);
    if (it == the_state.script.end() || it->second.empty())
        return Step{};
    Step s = it->second.front();
    it->second.pop_front();
    return s;
}

// Formats into a stack buffer first and goes to the heap only for long text. A result of 511
// characters still fits with its terminator; one of 512 is formatted again.
std::string vformat(const char *format, va_list ap)
{
    char small[512];
    va_list copy;
    // vsnprintf uses up the va_list it is given, so each of the two passes works on its own copy
    // of ap.
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0)
        return "<format error>";
    if (static_cast<size_t>(n) < sizeof small)
        return std::string(small, static_cast<size_t>(n));
    // One byte more than the text, for the terminator that vsnprintf writes; the resize below
    // drops it again.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_copy(copy, ap);
    (void)vsnprintf(big.data(), big.size(), format, copy);
    va_end(copy);
    big.resize(static_cast<size_t>(n));
    return big;
}

// The pointers lead into the strings' own buffers, hence the non-const reference: the caller must
// keep the vector alive and unchanged for as long as the pointers are used.
std::vector<char *> pointers(std::vector<std::string> &texts)
{
    std::vector<char *> out;
    for (std::string &t : texts)
        out.push_back(t.data());
    return out;
}

}  // namespace

std::string Call::str() const
{
    std::string s = name + "(";
    for (size_t i = 0; i < args.size(); i++)
        s += (i ? ", " : "") + args[i];
    return s + ")";
}

State &state() { return the_state; }

tqds_handle_t handle() { return the_handle(); }

// Returns answers, records and clock to their defaults and invalidates the pointers handed out
// earlier. The allocation observer is separate and is not touched.
void reset()
{
    the_state = State{};
    // Storage cannot be assigned, so it is destroyed and built again in place. The destructor
    // frees the address lists that the code under test still held.
    storage.~Storage();
    new (&storage) Storage{};
}

// Steps queue up behind those already scripted. The name must match the C function's name exactly,
// since the lookup is by that string.
void script(const std::string &call, Step step) { the_state.script[call].push_back(step); }

void advance_ms(int64_t ms) { the_state.now_ns += ms * 1000000; }

void advance_ns(int64_t ns) { the_state.now_ns += ns; }

std::vector<std::string> calls_named(const std::string &name)
{
    std::vector<std::string> out;
    for (const Call &c : the_state.calls)
        if (c.name == name)
            out.push_back(c.str());
    return out;
}

std::vector<std::string> call_names()
{
    std::vector<std::string> out;
    for (const Call &c : the_state.calls)
        out.push_back(c.name);
    return out;
}

// The prefix joins kind and number: a tqds_syslog call with priority 3 gives "P3 text", a debug
// line of level 9 gives "D9 text".
std::vector<std::string> log_lines()
{
    std::vector<std::string> out;
    for (const Log &l : the_state.logs) {
        std::string line = l.debug ? "D" : "P";
        line += std::to_string(l.level);
        line += ' ';
        line += l.text;
        out.push_back(std::move(line));
    }
    return out;
}

bool logged(const std::string &text)
{
    for (const Log &l : the_state.logs)
        if (l.text == text)
            return true;
    return false;
}

bool any_log_contains(const std::string &needle)
{
    for (const Log &l : the_state.logs)
        if (l.text.find(needle) != std::string::npos)
            return true;
    return false;
}

StderrCapture::StderrCapture()
{
    // Text already buffered in stderr belongs to the old target, so it is flushed before
    // descriptor 2 is redirected.
    fflush(stderr);
    char name[] = "/tmp/fake-stderr-XXXXXX";
    file_ = mkstemp(name);
    if (file_ >= 0) {
        // The open descriptor keeps the file usable after its name is gone, so no cleanup is
        // needed later. If mkstemp fails, both members stay -1, nothing is redirected and text()
        // returns an empty string.
        unlink(name);
        saved_ = dup(2);
        dup2(file_, 2);
    }
}

StderrCapture::~StderrCapture()
{
    // Flushes into the capture file while descriptor 2 still leads there; later, the text would
    // reach the restored stderr.
    fflush(stderr);
    if (saved_ >= 0) {
        dup2(saved_, 2);
        close(saved_);
    }
    if (file_ >= 0)
        close(file_);
}

std::string StderrCapture::text()
{
    fflush(stderr);
    std::string out;
    if (file_ < 0)
        return out;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    // pread with its own position leaves the file offset alone. Descriptor 2 shares that offset,
    // so text() can be called in mid-capture and later writes still append.
    while ((n = pread(file_, buf, sizeof buf, at)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return out;
}

}  // namespace fake

using fake::the_state;

extern "C" {

int tqds_initialize(tqds_handle_t *handle, int argc, char *argv[])
{
    std::vector<std::string> args;
    for (int i = 0; i < argc; i++)
        args.push_back(argv[i] ? argv[i] : "(null)");
    fake::record("tqds_initialize", args);
    // A scripted failure leaves *handle untouched and does not count as an open handle.
    if (the_state.init_result != 0)
        return the_state.init_result;
    *handle = fake::the_handle();
    the_state.handles_open++;
    return 0;
}

void tqds_close(tqds_handle_t *handle)
{
    fake::record("tqds_close", {});
    // Closing a null handle is recorded but not counted. As the handle is set to null afterwards,
    // closing the same variable twice lowers handles_open once.
    if (*handle != nullptr)
        the_state.handles_open--;
    *handle = nullptr;
}

const char *tqds_get_resource_name(tqds_handle_t)
{
    fake::record("tqds_get_resource_name", {});
    return the_state.resource.c_str();
}

const char *tqds_get_resource_group_name(tqds_handle_t)
{
    fake::record("tqds_get_resource_group_name", {});
    return the_state.group.c_str();
}

const char *tqds_error_string(int code)
{
    switch (code) {
    case TQDS_OK: return "no error";
    case TQDS_ENOMEM: return "out of memory";
    case TQDS_EINVAL: return "invalid argument";
    case TQDS_ENORESOURCE: return "no such resource";
    case TQDS_EPROPERTY: return "no such property";
    case TQDS_ETIMEDOUT: return "timed out";
    case TQDS_ECONNECT: return "connection failed";
    case TQDS_EIO: return "input/output error";
    case TQDS_ECLOSED: return "connection closed by peer";
    default: return "fake error";
    }
}

int tqha_resource_setstatus(const char *resource, const char *group, int status,
                            const char *message)
{
    // A null pointer is recorded as "(null)", because a std::string cannot be built from one.
    fake::record("tqha_resource_setstatus",
                 {resource ? resource : "(null)", group ? group : "(null)",
                  std::to_string(status), message ? message : "(null)"});
    return fake::next_step("tqha_resource_setstatus").result;
}

int tqds_get_ext_property(tqds_handle_t, const char *name, int type,
                          tqds_prop_value_t **value)
{
    fake::record("tqds_get_ext_property", {name, std::to_string(type)});
    *value = nullptr;
    // Three outcomes leave *value null: an unknown name gives TQDS_EPROPERTY, a non-zero status is
    // returned as it is, and record == false gives success without a value.
    auto it = the_state.props.find(name);
    if (it == the_state.props.end())
        return TQDS_EPROPERTY;
    const fake::Prop &p = it->second;
    if (p.status != 0 || !p.record)
        return p.status;
    auto rec = std::make_unique<tqds_prop_value_t>();
    rec->type = type;
    // The type asked for decides which member is filled. A string value points into the text in
    // State::props, so that entry must stay unchanged while the record is in use.
    if (type == TQDS_PROP_BOOLEAN)
        rec->val.boolean = p.boolean;
    else
        rec->val.str = p.null_text ? nullptr : const_cast<char *>(p.text.c_str());
    *value = rec.get();
    fake::storage.records[name] = std::move(rec);
    return 0;
}

tqds_strarr_t *tqds_get_ext_confdir_list(tqds_handle_t)
{
    fake::record("tqds_get_ext_confdir_list", {});
    // An unset confdir gives a null list, whereas a set but empty vector gives a list with count
    // 0. The port, host and address getters make the same distinction, returning 0 in both cases.
    if (!the_state.confdir)
        return nullptr;
    auto &s = fake::storage;
    s.confdir_text = *the_state.confdir;
    s.confdir_ptrs = fake::pointers(s.confdir_text);
    s.confdir.count = static_cast<int>(s.confdir_ptrs.size());
    s.confdir.values = s.confdir_ptrs.data();
    return &s.confdir;
}

int tqds_get_port_list(tqds_handle_t, tqds_port_list_t **ports)
{
    fake::record("tqds_get_port_list", {});
    *ports = nullptr;
    if (the_state.port_status != 0)
        return the_state.port_status;
    if (the_state.ports) {
        auto &s = fake::storage;
        s.port_entries.clear();
        for (int p : *the_state.ports)
            s.port_entries.push_back({p, 6});
        s.ports.count = static_cast<int>(s.port_entries.size());
        s.ports.ports = s.port_entries.data();
        *ports = &s.ports;
    }
    return 0;
}

int tqds_get_rs_hostnames(tqds_handle_t, tqds_strarr_t **hosts)
{
    fake::record("tqds_get_rs_hostnames", {});
    *hosts = nullptr;
    if (the_state.hosts_status != 0)
        return the_state.hosts_status;
    if (the_state.hosts) {
        auto &s = fake::storage;
        s.host_text = *the_state.hosts;
        s.host_ptrs = fake::pointers(s.host_text);
        s.hosts.count = static_cast<int>(s.host_ptrs.size());
        s.hosts.values = s.host_ptrs.data();
        *hosts = &s.hosts;
    }
    return 0;
}

int tqds_get_netaddr_list(tqds_handle_t, tqds_netaddr_list_t **list)
{
    fake::record("tqds_get_netaddr_list", {});
    *list = nullptr;
    if (the_state.netaddr_status != 0)
        return the_state.netaddr_status;
    if (!the_state.netaddrs)
        return 0;
    auto *l = new tqds_netaddr_list_t{};
    l->count = static_cast<int>(the_state.netaddrs->size());
    // One entry more than needed is allocated and left out of count.
    l->netaddrs = new tqds_netaddr_t[the_state.netaddrs->size() + 1];
    for (size_t i = 0; i < the_state.netaddrs->size(); i++) {
        const auto &[host, port] = (*the_state.netaddrs)[i];
        l->netaddrs[i].hostname = new char[host.size() + 1];
        memcpy(l->netaddrs[i].hostname, host.c_str(), host.size() + 1);
        l->netaddrs[i].port = port;
    }
    the_state.netaddr_lists_out++;
    // Registered so that a list never freed by the code under test is still released by reset() or
    // at exit.
    fake::storage.netaddr_lists.insert(l);
    *list = l;
    return 0;
}

void tqds_free_netaddr_list(tqds_netaddr_list_t *list)
{
    fake::record("tqds_free_netaddr_list", {});
    if (list == nullptr)
        return;
    // Removed from the set before deletion, otherwise the Storage destructor would free the list a
    // second time.
    fake::storage.netaddr_lists.erase(list);
    fake::delete_netaddr_list(list);
    the_state.netaddr_lists_out--;
}

int tqds_get_rs_start_timeout(tqds_handle_t)
{
    fake::record("tqds_get_rs_start_timeout", {});
    return the_state.start_timeout;
}

int tqds_get_rs_stop_timeout(tqds_handle_t)
{
    fake::record("tqds_get_rs_stop_timeout", {});
    return the_state.stop_timeout;
}

int tqds_get_ext_probe_timeout(tqds_handle_t)
{
    fake::record("tqds_get_ext_probe_timeout", {});
    return the_state.probe_timeout;
}

int tqds_get_rs_thorough_probe_interval(tqds_handle_t)
{
    fake::record("tqds_get_rs_thorough_probe_interval", {});
    // With probe_intervals {10, 20} and probe_interval 60, successive reads give 10, 20, 60, 60.
    if (!the_state.probe_intervals.empty()) {
        int v = the_state.probe_intervals.front();
        the_state.probe_intervals.pop_front();
        return v;
    }
    return the_state.probe_interval;
}

int tqds_volw_check(tqds_handle_t, int *status)
{
    fake::record("tqds_volw_check", {});
    if (the_state.volw_result != 0)
        return the_state.volw_result;
    *status = the_state.volw_status;
    return 0;
}

void tqds_syslog(int priority, const char *format, ...)
{
    // Formatting and storing the line may change errno. It is put back so that code which logs and
    // then looks at errno sees its own value.
    int saved = errno;
    va_list ap;
    va_start(ap, format);
    the_state.logs.push_back({false, priority, fake::vformat(format, ap)});
    va_end(ap);
    errno = saved;
}

void tqds_syslog_debug(int level, const char *format, ...)
{
    int saved = errno;
    va_list ap;
    va_start(ap, format);
    the_state.logs.push_back({true, level, fake::vformat(format, ap)});
    va_end(ap);
    errno = saved;
}

int tqds_pmf_start(tqds_handle_t, int kind, int instance, const char *command,
                   int depth)
{
    fake::record("tqds_pmf_start", {std::to_string(kind), std::to_string(instance),
                                    command, std::to_string(depth)});
    // The scripted duration is added to the virtual clock before returning, so a caller that
    // measures elapsed time sees the call take that long without any real waiting.
    fake::Step s = fake::next_step("tqds_pmf_start");
    fake::advance_ms(s.advance_ms);
    fake::advance_ns(s.advance_ns);
    return s.result;
}

int tqds_pmf_stop(tqds_handle_t, int kind, int instance, int sig, int timeout)
{
    fake::record("tqds_pmf_stop", {std::to_string(kind), std::to_string(instance),
                                   std::to_string(sig), std::to_string(timeout)});
    fake::Step s = fake::next_step("tqds_pmf_stop");
    fake::advance_ms(s.advance_ms);
    fake::advance_ns(s.advance_ns);
    return s.result;
}

int tqds_pmf_stop_monitoring(tqds_handle_t, int kind, int instance)
{
    fake::record("tqds_pmf_stop_monitoring",
                 {std::to_string(kind), std::to_string(instance)});
    return fake::next_step("tqds_pmf_stop_monitoring").result;
}

int tqds_pmf_get_status(tqds_handle_t, int kind, int instance, int *status)
{
    fake::record("tqds_pmf_get_status",
                 {std::to_string(kind), std::to_string(instance)});
    fake::Step s = fake::next_step("tqds_pmf_get_status");
    // *status is written only on success; after a failure the caller keeps what it had.
    if (s.result == 0)
        *status = s.out;
    return s.result;
}

int tqds_pmf_restart_fm(tqds_handle_t, int instance)
{
    fake::record("tqds_pmf_restart_fm", {std::to_string(instance)});
    return fake::next_step("tqds_pmf_restart_fm").result;
}

int tqds_svc_wait(tqds_handle_t, int seconds)
{
    fake::record("tqds_svc_wait", {std::to_string(seconds)});
    // The wait itself moves the clock: 5 seconds add 5000 ms. Only the result is taken from the
    // scripted step, not its times.
    fake::advance_ms(static_cast<int64_t>(seconds) * 1000);
    return fake::next_step("tqds_svc_wait").result;
}

int tqds_timerun(tqds_handle_t, const char *command, int timeout, int sig,
                 int *exit_code)
{
    fake::record("tqds_timerun",
                 {command, std::to_string(timeout), std::to_string(sig)});
    fake::Step s = fake::next_step("tqds_timerun");
    fake::advance_ms(s.advance_ms);
    fake::advance_ns(s.advance_ns);
    *exit_code = s.out;
    return s.result;
}

int tqds_fm_sleep(tqds_handle_t, int seconds)
{
    fake::record("tqds_fm_sleep", {std::to_string(seconds)});
    // With stop_after_sleeps at 2, two sleeps return and the third throws. The throwing call is
    // recorded but does not advance the clock. The default of -1 meets neither condition, so the
    // loop is never ended.
    if (the_state.stop_after_sleeps == 0)
        throw fake::Stop{};
    if (the_state.stop_after_sleeps > 0)
        the_state.stop_after_sleeps--;
    fake::advance_ms(static_cast<int64_t>(seconds) * 1000);
    return fake::next_step("tqds_fm_sleep").result;
}

int tqds_fm_action(tqds_handle_t, int status, int elapsed_ms)
{
    fake::record("tqds_fm_action", {std::to_string(status), std::to_string(elapsed_ms)});
    return fake::next_step("tqds_fm_action").result;
}

int tqds_fm_tcp_connect(tqds_handle_t, int *sock, const char *host, int port,
                        int timeout)
{
    fake::record("tqds_fm_tcp_connect",
                 {host, std::to_string(port), std::to_string(timeout)});
    fake::Step s = fake::next_step("tqds_fm_tcp_connect");
    fake::advance_ms(s.advance_ms);
    fake::advance_ns(s.advance_ns);
    // A fixed number stands in for a socket; no descriptor is opened, and the read and disconnect
    // calls only record it.
    if (s.result == 0)
        *sock = 7;
    return s.result;
}

int tqds_fm_tcp_read(tqds_handle_t, int sock, char *buffer, size_t *size,
                     int timeout)
{
    // Recorded before *size is overwritten, so the log holds the size asked for rather than the
    // size received.
    fake::record("tqds_fm_tcp_read", {std::to_string(sock), std::to_string(*size),
                                      std::to_string(timeout)});
    fake::Step s = fake::next_step("tqds_fm_tcp_read");
    fake::advance_ms(s.advance_ms);
    fake::advance_ns(s.advance_ns);
    // The scripted byte count is capped at the caller's buffer: out 100 with *size 64 delivers 64
    // bytes. Whatever the result, the bytes and *size are set, and no terminator is added.
    size_t n = static_cast<size_t>(s.out) < *size ? static_cast<size_t>(s.out) : *size;
    memset(buffer, 'x', n);
    *size = n;
    return s.result;
}

int tqds_fm_tcp_disconnect(tqds_handle_t, int sock, int timeout)
{
    fake::record("tqds_fm_tcp_disconnect", {std::to_string(sock), std::to_string(timeout)});
    fake::Step s = fake::next_step("tqds_fm_tcp_disconnect");
    fake::advance_ms(s.advance_ms);
    fake::advance_ns(s.advance_ns);
    return s.result;
}

}  // extern "C"
