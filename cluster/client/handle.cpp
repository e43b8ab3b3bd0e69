// SPDX-License-Identifier: LGPL-2.1-or-later
// The resource handle: tqds_initialize from the standard method arguments,
// tqds_close, the names, the error texts and the accessors of
// handle_access.h.
#include <malloc.h>
#include <syslog.h>

#include <cstring>
#include <new>

#include "error.h"
#include "handle.h"
#include "handle_access.h"
#include "registry.h"

namespace {

// The page cache of the handle's read-only connection.
constexpr int init_cache_kib = 64;

// One -x or -r argument; standard is true for -r. Name and value are unchecked text until load
// compares them with the type's declarations.
struct Proposal {
    bool standard;
    std::string name, value;
};

// What the command line gave. Once parse_args returns, resource, group and type are non-empty and
// at most one of create and update is set.
struct Args {
    std::string resource, group, type;
    bool create = false, update = false;
    std::vector<Proposal> proposals;
};

// Being noreturn, it can end an if chain in parse_args with no return after it. The TQDS_EINVAL it
// carries becomes the result of tqds_initialize.
[[noreturn]] void bad_args(const std::string &why)
{
    throw tqc::Error(TQDS_EINVAL, why);
}

// -R name or -Rname, likewise -G, -T, -x, -r; -c and -u stand alone.
Args parse_args(int argc, char *argv[])
{
    Args a;
    for (int i = 1; i < argc; ++i) {
        // A null entry is read as empty text, which the length check below then rejects.
        std::string_view arg = argv[i] ? argv[i] : "";
        if (arg.size() < 2 || arg[0] != '-')
            bad_args("unexpected argument '" + std::string(arg) + "'");
        char opt = arg[1];
        if (opt == 'c' || opt == 'u') {
            if (arg.size() != 2)
                bad_args("unknown option '" + std::string(arg) + "'");
            (opt == 'c' ? a.create : a.update) = true;
            continue;
        }
        if (std::strchr("RGTxr", opt) == nullptr)
            bad_args("unknown option '" + std::string(arg) + "'");
        std::string value;
        // An attached value wins: -Rdb gives db. A bare -R takes the whole next argument, even one
        // that starts with a dash, and ++i keeps the loop from parsing it again.
        if (arg.size() > 2)
            value = arg.substr(2);
        else if (i + 1 < argc && argv[i + 1])
            value = argv[++i];
        else
            bad_args(std::string("option -") + opt + " needs a value");
        if (opt == 'x' || opt == 'r') {
            // Splits at the first equals sign, so Opts=a=b gives the name Opts and the value a=b.
            // An empty value passes here, an empty name does not.
            auto eq = value.find('=');
            if (eq == std::string::npos || eq == 0)
                bad_args(std::string("option -") + opt + " needs Name=Value, not '" +
                         value + "'");
            a.proposals.push_back({opt == 'r', value.substr(0, eq), value.substr(eq + 1)});
            continue;
        }
        // Just R, G and T get this far. A non-empty slot means the option was already given, a
        // test that works because empty values are refused below.
        std::string &slot = opt == 'R' ? a.resource : opt == 'G' ? a.group : a.type;
        if (!slot.empty())
            bad_args(std::string("option -") + opt + " given twice");
        if (value.empty())
            bad_args(std::string("option -") + opt + " needs a value");
        slot = value;
    }
    if (a.create && a.update)
        bad_args("options -c and -u exclude each other");
    if (a.resource.empty() || a.group.empty() || a.type.empty())
        bad_args("the options -R resource, -G group and -T type are required");
    return a;
}

// Takes the text after the last slash, so /opt/x/probe gives probe; a missing argv[0] gives an
// empty name.
std::string program_name(int argc, char *argv[])
{
    if (argc < 1 || !argv[0])
        return "";
    std::string_view p = argv[0];
    auto slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Fills h from the registry, then lays the proposed values over the stored ones. A mismatch throws
// and leaves h partly filled, so the caller has to discard it.
void load(tqds_handle &h, const Args &a)
{
    tqc::Registry &reg = h.reg.emplace(h.root, tqc::Registry::Mode::read_only, init_cache_kib);
    // Taken before the values are read: a change that lands in between is
    // read again by the next getter.
    h.mark_version();
    tqc::TypeDecl type = reg.type(a.type);
    std::optional<tqc::Resource> stored = reg.find_resource(a.resource);
    // Without -c the resource must exist. One that does exist must match the given group and type,
    // with -c as well.
    if (!stored && !a.create)
        throw tqc::Error(TQDS_ENORESOURCE, "no resource " + a.resource);
    if (stored && stored->group != a.group)
        throw tqc::Error(TQDS_ENORESOURCE, "resource " + a.resource + " is in group " +
                                               stored->group + ", not " + a.group);
    if (stored && stored->type != a.type)
        throw tqc::Error(TQDS_ENORESOURCE, "resource " + a.resource + " is of type " +
                                               stored->type + ", not " + a.type);
    h.method_dir = type.method_dir;
    h.debug_level = type.debug_level;
    // Takes the place of the stored resource when a new one is being created, so the loop below
    // needs no second path.
    tqc::Resource none;
    h.props.reserve(type.props.size());
    for (const auto &d : type.props) {
        auto &p = h.props.emplace_back();
        p.name = d.name;
        p.kind = d.kind;
        p.standard = d.standard;
        p.default_value = d.default_value;
        p.value = tqc::effective_value(d, stored ? *stored : none);
    }
    // Proposals are applied after props is complete, so the lookup by the declared name finds the
    // entry built from that declaration. When a name is proposed twice, the later value wins.
    for (const auto &proposal : a.proposals) {
        const tqc::PropDecl *d = type.find(proposal.name);
        if (!d)
            throw tqc::Error(TQDS_EPROPERTY, "type " + a.type + " has no property " +
                                                 proposal.name);
        if (d->standard != proposal.standard)
            throw tqc::Error(TQDS_EPROPERTY,
                             "property " + d->name + " is " +
                                 (d->standard ? "a standard property (-r)"
                                              : "an extension property (-x)"));
        tqds_handle::Prop *p = h.find(d->name);
        p->value = tqc::check_value(*d, proposal.value);
        p->proposed = true;
    }
}

}  // namespace

// Compares names exactly, case included. The result points into props, so it must not be kept
// across anything that grows or replaces that vector.
tqds_handle::Prop *tqds_handle::find(std::string_view name)
{
    for (auto &p : props)
        if (p.name == name)
            return &p;
    return nullptr;
}

// Builds the list on the first call and returns the same record afterwards. A set property that
// splits into no items gives count 0 with null values, unlike an unset one, which gives null.
tqds_strarr_t *tqds_handle::array(Prop &p)
{
    if (!p.value)
        return nullptr;
    if (!p.array) {
        p.items = tqc::split_list(*p.value);
        p.item_ptrs.clear();
        // Pointers are taken only once items is complete, because growing the vector would move
        // the strings. Changing items later would leave item_ptrs, and the array built on it,
        // pointing at old text.
        for (auto &item : p.items)
            p.item_ptrs.push_back(item.data());
        p.array = std::make_unique<tqds_strarr_t>();
        p.array->count = static_cast<int>(p.items.size());
        p.array->values = p.item_ptrs.empty() ? nullptr : p.item_ptrs.data();
    }
    return p.array.get();
}

namespace tqc {

void release_registry_memory()
{
    (void)malloc_trim(0);
    release_code_pages();
}

// Returns copies, so the result does not depend on the handle afterwards. Unset properties are
// left out, and a null handle gives an empty list.
std::vector<std::string> secret_values(const tqds_handle *handle)
{
    std::vector<std::string> out;
    if (handle)
        for (const auto &p : handle->props)
            if (p.value && is_secret_name(p.name))
                out.push_back(*p.value);
    return out;
}

}  // namespace tqc

extern "C" {

// Turns exceptions into codes so that none crosses the C interface. A unique_ptr owns the handle
// until loading is complete, so a failure frees it and leaves *handle null; on success the caller
// owns it and ends it with tqds_close.
int tqds_initialize(tqds_handle_t *handle, int argc, char *argv[])
{
    if (!handle)
        return TQDS_EINVAL;
    *handle = nullptr;
    tqc::LogContext ctx;
    std::string root;
    try {
        ctx.method = program_name(argc, argv);
        root = tqc::root_dir();
        Args args;
        try {
            args = parse_args(argc, argv);
        } catch (const tqc::Error &) {
            // Only the root and the method name are known here. Setting them before the rethrow
            // lets the outer catch log the error under that context.
            tqc::set_log_context(nullptr, root, ctx, 0);
            throw;
        }
        ctx.type = args.type;
        ctx.group = args.group;
        ctx.resource = args.resource;
        // Set before load so that its errors are logged with the resource's names. The debug level
        // comes from the type and is known only after load, hence the second call below.
        tqc::set_log_context(nullptr, root, ctx, 0);

        auto h = std::make_unique<tqds_handle>();
        h->root = root;
        h->ctx = ctx;
        load(*h, args);
        tqc::set_log_context(h.get(), root, ctx, h->debug_level);
        *handle = h.release();
        return 0;
    } catch (const tqc::Error &e) {
        tqc::log_message(LOG_ERR, std::string("tqds_initialize: ") + e.what());
        return e.code();
    } catch (const std::bad_alloc &) {
        // No message here, since composing one would itself need memory.
        return TQDS_ENOMEM;
    } catch (const std::exception &e) {
        tqc::log_message(LOG_ERR, std::string("tqds_initialize: ") + e.what());
        return TQDS_EREGISTRY;
    }
}

void tqds_close(tqds_handle_t *handle)
{
    if (!handle || !*handle)
        return;
    // The log context is cleared while the handle it was set with still exists. Nulling the
    // caller's variable makes a second close through it do nothing; other copies of the handle,
    // and pointers obtained from it, are dead after this.
    tqc::clear_log_context(*handle);
    delete *handle;
    *handle = nullptr;
}

// Points into the handle's own text, so it lasts until tqds_close and the caller must not free it.
// A null handle gives null.
const char *tqds_get_resource_name(tqds_handle_t handle)
{
    return handle ? handle->ctx.resource.c_str() : nullptr;
}

const char *tqds_get_resource_group_name(tqds_handle_t handle)
{
    return handle ? handle->ctx.group.c_str() : nullptr;
}

// The texts are string literals: they last as long as the library stays loaded, must not be freed,
// and are never null, since an unknown code takes the default.
const char *tqds_error_string(int code)
{
    switch (code) {
    case TQDS_OK: return "success";
    case TQDS_ENOMEM: return "out of memory";
    case TQDS_EINVAL: return "invalid argument or method argument";
    case TQDS_ENORESOURCE: return "no such resource, group or type";
    case TQDS_EREGISTRY: return "the registry cannot be opened or read";
    case TQDS_EPROPERTY: return "no such property, or a value of the wrong kind or out of bounds";
    case TQDS_ETIMEDOUT: return "the operation timed out";
    case TQDS_ECONNECT: return "the TCP connection could not be made";
    case TQDS_EIO: return "a socket read or close failed";
    case TQDS_ECLOSED: return "the peer closed the connection";
    case TQDS_ERESOLVE: return "the host name cannot be resolved";
    case TQDS_ENOSERVICE: return "the service is not available yet";
    case TQDS_EDAEMON: return "the node daemon cannot be reached";
    case TQDS_EPERM: return "the request is not permitted";
    case TQDS_ENOTAG: return "no process-monitor tag of that name";
    case TQDS_EEXIST: return "the process-monitor tag is already running";
    case TQDS_EEXEC: return "the command could not be executed";
    case TQDS_EPROTO: return "malformed request or reply";
    case TQDS_EFAILED: return "the process-monitor tag failed: restarts are exhausted";
    default: return "unknown framework error code";
    }
}

}  // extern "C"

namespace tqc {

// These views refer to the handle's strings without copying them, so they must not outlive the
// handle. A null handle gives an empty view.
std::string_view handle_root(tqds_handle_t h) { return h ? h->root : std::string_view(); }
std::string_view handle_resource(tqds_handle_t h) { return h ? h->ctx.resource : std::string_view(); }
std::string_view handle_group(tqds_handle_t h) { return h ? h->ctx.group : std::string_view(); }
std::string_view handle_type(tqds_handle_t h) { return h ? h->ctx.type : std::string_view(); }
std::string_view handle_method_dir(tqds_handle_t h) { return h ? h->method_dir : std::string_view(); }

int handle_int_property(tqds_handle_t h, std::string_view name, int fallback)
{
    // Refreshing comes before the lookup, so that the value parsed below is the current one.
    if (h)
        h->refresh();
    auto *p = h ? h->find(name) : nullptr;
    // A null handle, an unknown name, another kind and an unset value all give fallback, so the
    // caller cannot tell these cases apart.
    if (!p || p->kind != Kind::integer || !p->value)
        return fallback;
    return parse_int(*p->value);
}

}  // namespace tqc
