// SPDX-License-Identifier: LGPL-2.1-or-later
// The getters' view of the registry: the handle's properties are read again
// when another connection changed the registry since the last look.
#include <sqlite3.h>

#include <map>
#include <new>

#include "handle.h"

namespace {

// Prepares sql once for the handle's life.
sqlite3_stmt *prepare(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return nullptr;
    }
    return st;
}

// The registry's data version on this connection; -1 when it cannot be read.
int64_t read_data_version(tqds_handle &h)
{
    if (!h.version_query)
        h.version_query.reset(prepare(h.reg->db(), "PRAGMA data_version"));
    sqlite3_stmt *st = h.version_query.get();
    if (!st)
        return -1;
    int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    (void)sqlite3_reset(st);
    return v;
}

// The resource's stored values; false when it cannot be read or the
// resource is gone (the handle then keeps what it has).
bool stored_values(tqds_handle &h, std::map<std::string, std::string> &out)
{
    if (!h.props_query)
        h.props_query.reset(prepare(h.reg->db(),
                                    "SELECT p.name, p.value FROM resources r LEFT JOIN "
                                    "resource_props p ON p.resource = r.name WHERE r.name = ?"));
    sqlite3_stmt *st = h.props_query.get();
    if (!st)
        return false;
    const std::string &name = h.ctx.resource;
    bool found = false, failed = false;
    if (sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC) !=
        SQLITE_OK)
        return false;
    for (;;) {
        int rc = sqlite3_step(st);
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW) {
            failed = true;
            break;
        }
        found = true;
        const auto *k = sqlite3_column_text(st, 0);
        const auto *v = sqlite3_column_text(st, 1);
        if (k && v)
            out.emplace(reinterpret_cast<const char *>(k), reinterpret_cast<const char *>(v));
    }
    (void)sqlite3_reset(st);
    (void)sqlite3_clear_bindings(st);
    return found && !failed;
}

}  // namespace

void StatementFinalizer::operator()(sqlite3_stmt *st) const noexcept { sqlite3_finalize(st); }

void tqds_handle::refresh()
{
    if (!reg)
        return;
    try {
        if (generation_known && !stale)
            return;
        registry_touched = true;
        int64_t v = -1;
        if (!generation_known) {
            v = read_data_version(*this);
            if (v < 0 || v == data_version)
                return;
        }
        std::map<std::string, std::string> stored;
        if (!stored_values(*this, stored))
            return;
        if (generation_known)
            stale = false;
        else
            data_version = v;
        for (auto &p : props) {
            if (p.proposed)
                continue;
            auto it = stored.find(p.name);
            std::optional<std::string> now =
                it != stored.end() ? std::optional<std::string>(it->second) : p.default_value;
            if (now == p.value)
                continue;
            if (p.name == "Port_list" && port_list)
                retired_ports.emplace_back(std::move(ports), std::move(port_list));
            // What was handed out stays where it is; the newer value is
            // built afresh on the next call.
            Prop &old = retired.emplace_back();
            old.record = std::move(p.record);
            old.record_text = std::move(p.record_text);
            old.items = std::move(p.items);
            old.item_ptrs = std::move(p.item_ptrs);
            old.array = std::move(p.array);
            p.items.clear();
            p.item_ptrs.clear();
            p.value = std::move(now);
        }
    } catch (const std::bad_alloc &) {
        // Out of memory: the values already held stay.
    }
}

void tqds_handle::note_generation(std::optional<int32_t> g)
{
    if (!g) {
        generation_known = false;
        return;
    }
    if (!generation_known || *g != generation)
        stale = true;
    generation = *g;
    generation_known = true;
}

void tqds_handle::mark_version()
{
    if (reg)
        data_version = read_data_version(*this);
}

void tqds_handle::release_cache()
{
    if (reg)
        (void)sqlite3_db_release_memory(reg->db());
}
