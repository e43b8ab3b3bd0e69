// SPDX-License-Identifier: LGPL-2.1-or-later
// Property getters: each answers with the registry's current value (see
// handle.h). Everything handed out belongs to the handle, except the network
// address list, which the caller frees with tqds_free_netaddr_list.
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "handle.h"

namespace {

// Returns -1 for a null handle, an unknown name, a property of another kind or an unset value, so
// callers cannot tell these cases apart.
int int_property(tqds_handle_t h, const char *name)
{
    // The refresh comes before the lookup so that the value parsed below is the one the registry
    // holds now.
    if (h)
        h->refresh();
    auto *p = h ? h->find(name) : nullptr;
    if (!p || p->kind != tqc::Kind::integer || !p->value)
        return -1;
    return tqc::parse_int(*p->value);
}

// The array belongs to the handle. Null stands for a missing handle, an unknown name or another
// kind. Running out of memory may surface as std::bad_alloc, which the extern "C" callers catch so
// that it does not cross into C code.
tqds_strarr_t *array_property(tqds_handle_t h, const char *name)
{
    if (h)
        h->refresh();
    auto *p = h ? h->find(name) : nullptr;
    if (!p || p->kind != tqc::Kind::stringarray)
        return nullptr;
    return h->array(*p);
}

}  // namespace

extern "C" {

int tqds_get_ext_property(tqds_handle_t h, const char *name, int type,
                          tqds_prop_value_t **value)
{
    if (!h || !name || !value)
        return TQDS_EINVAL;
    *value = nullptr;
    h->refresh();
    auto *p = h->find(name);
    if (!p)
        return TQDS_EPROPERTY;
    // Indexed by the caller's type number, so the order here must match the TQDS_PROP_ constants.
    // The range test below runs before the lookup and keeps the index inside the table.
    static constexpr tqc::Kind kinds[] = {tqc::Kind::string, tqc::Kind::integer,
                                          tqc::Kind::boolean, tqc::Kind::enumeration,
                                          tqc::Kind::stringarray};
    if (type < 0 || type > TQDS_PROP_STRINGARRAY || kinds[type] != p->kind)
        return TQDS_EPROPERTY;
    try {
        // The record is built once per value and handed out again on later calls. When the value
        // changes, refresh() moves the old record aside, which leaves this empty and causes a new
        // one to be built, while pointers given out earlier stay valid.
        if (!p->record) {
            auto rec = std::make_unique<tqds_prop_value_t>();
            rec->type = type;
            switch (p->kind) {
            case tqc::Kind::string:
            case tqc::Kind::enumeration:
                if (p->value) {
                    // The text is a separate heap copy, because refresh() overwrites p->value in
                    // place. Moving the unique_ptr to the retired entry leaves the string's
                    // address unchanged, so val.str still points to it.
                    p->record_text = std::make_unique<std::string>(*p->value);
                    rec->val.str = p->record_text->data();
                } else {
                    rec->val.str = nullptr;
                }
                break;
            case tqc::Kind::integer:
            case tqc::Kind::boolean:
                // Numbers and booleans have no null: unset is an error.
                if (!p->value)
                    return TQDS_EPROPERTY;
                if (p->kind == tqc::Kind::integer)
                    rec->val.integer = tqc::parse_int(*p->value);
                else
                    rec->val.boolean = *p->value == "TRUE";
                break;
            case tqc::Kind::stringarray:
                rec->val.arr = h->array(*p);
                break;
            }
            // Stored only once complete: the early return for an unset number, or a failed
            // allocation, leaves no record behind and the next call starts over.
            p->record = std::move(rec);
        }
        *value = p->record.get();
        return 0;
    } catch (const std::bad_alloc &) {
        return TQDS_ENOMEM;
    }
}

tqds_strarr_t *tqds_get_ext_confdir_list(tqds_handle_t h)
{
    try {
        return array_property(h, "Confdir_list");
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// An unset list is a success with *ports null, so callers must test the pointer as well as the
// return code.
int tqds_get_port_list(tqds_handle_t h, tqds_port_list_t **ports)
{
    if (!h || !ports)
        return TQDS_EINVAL;
    *ports = nullptr;
    try {
        tqds_strarr_t *items = array_property(h, "Port_list");
        if (!items)
            return 0;
        if (!h->port_list) {
            // Drops entries left by an earlier attempt that ran out of memory midway; without this
            // they would appear twice.
            h->ports.clear();
            for (int i = 0; i < items->count; ++i) {
                // Items were checked against the format "port/proto".
                const char *item = items->values[i];
                // Whatever lacks "/udp" counts as TCP. atoi stops at the slash, so "53/udp" gives
                // port 53 with IPPROTO_UDP and "80/tcp" gives port 80 with IPPROTO_TCP.
                int proto = std::strstr(item, "/udp") ? IPPROTO_UDP : IPPROTO_TCP;
                h->ports.push_back({std::atoi(item), proto});
            }
            auto list = std::make_unique<tqds_port_list_t>();
            list->count = static_cast<int>(h->ports.size());
            // The address is taken after the last push_back, since growing the vector could move
            // its storage. refresh() later retires vector and list together, which keeps this
            // pointer good.
            list->ports = h->ports.empty() ? nullptr : h->ports.data();
            h->port_list = std::move(list);
        }
        *ports = h->port_list.get();
        return 0;
    } catch (const std::bad_alloc &) {
        return TQDS_ENOMEM;
    }
}

int tqds_get_rs_hostnames(tqds_handle_t h, tqds_strarr_t **hosts)
{
    if (!h || !hosts)
        return TQDS_EINVAL;
    try {
        *hosts = array_property(h, "Network_resources_used");
        return 0;
    } catch (const std::bad_alloc &) {
        *hosts = nullptr;
        return TQDS_ENOMEM;
    }
}

// Accepts null. Hostnames come from strdup and the blocks from calloc, hence free() throughout.
// Only the first count entries are visited, so a partly filled list can be released too.
void tqds_free_netaddr_list(tqds_netaddr_list_t *list)
{
    if (!list)
        return;
    for (int i = 0; i < list->count; ++i)
        free(list->netaddrs[i].hostname);
    free(list->netaddrs);
    free(list);
}

// Every host of Network_resources_used with every port of Port_list: hosts
// in order, ports in order within a host. Unset lists give an empty list.
int tqds_get_netaddr_list(tqds_handle_t h, tqds_netaddr_list_t **list)
{
    if (!h || !list)
        return TQDS_EINVAL;
    *list = nullptr;
    tqds_strarr_t *hosts = nullptr;
    tqds_port_list_t *ports = nullptr;
    if (int rc = tqds_get_rs_hostnames(h, &hosts); rc != 0)
        return rc;
    // This call refreshes the handle again and may replace the host list just fetched. The hosts
    // pointer stays usable, because replaced arrays are kept in the handle's retired entries.
    if (int rc = tqds_get_port_list(h, &ports); rc != 0)
        return rc;
    // Widened before multiplying, so the product is not computed in int. Hosts a and b with ports
    // 80 and 443 give 4 entries: a:80, a:443, b:80, b:443.
    size_t n = hosts && ports ? static_cast<size_t>(hosts->count) *
                                    static_cast<size_t>(ports->count)
                              : 0;
    // Allocated even when n is 0, so success hands back a list to free, with count 0 and netaddrs
    // null if there is nothing to combine.
    auto *out = static_cast<tqds_netaddr_list_t *>(calloc(1, sizeof(tqds_netaddr_list_t)));
    if (!out)
        return TQDS_ENOMEM;
    if (n > 0) {
        out->netaddrs = static_cast<tqds_netaddr_t *>(calloc(n, sizeof(tqds_netaddr_t)));
        if (!out->netaddrs) {
            free(out);
            return TQDS_ENOMEM;
        }
        for (int hi = 0; hi < hosts->count; ++hi) {
            for (int pi = 0; pi < ports->count; ++pi) {
                tqds_netaddr_t &e = out->netaddrs[out->count];
                e.hostname = strdup(hosts->values[hi]);
                if (!e.hostname) {
                    tqds_free_netaddr_list(out);
                    return TQDS_ENOMEM;
                }
                e.port = ports->ports[pi].port;
                // Counted only after its hostname exists, so the cleanup on a failed strdup frees
                // exactly the finished entries.
                ++out->count;
            }
        }
    }
    *list = out;
    return 0;
}

// These timeouts and the interval below share int_property's convention: -1 when there is no
// integer to return.
int tqds_get_rs_start_timeout(tqds_handle_t h) { return int_property(h, "Start_timeout"); }
int tqds_get_rs_stop_timeout(tqds_handle_t h) { return int_property(h, "Stop_timeout"); }
int tqds_get_ext_probe_timeout(tqds_handle_t h) { return int_property(h, "Probe_timeout"); }
int tqds_get_rs_thorough_probe_interval(tqds_handle_t h)
{
    return int_property(h, "Thorough_probe_interval");
}

}  // extern "C"
