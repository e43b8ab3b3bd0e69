// SPDX-License-Identifier: GPL-2.0-or-later
// The state writer.
#include "state_writer.h"

#include <syslog.h>

#include <exception>

#include "base.h"
#include "error.h"

namespace tqc::daemon {

namespace {

// The daemon's loop does not wait for a lock: a locked registry delays the
// write (kept queued and retried), not the loop. Readers of a registry in
// WAL mode take no lock a writer holds, so reads are not held up either.
constexpr int kBusyTimeoutMs = 10;
// A failed write is tried again this long after the failure. Changes queued in between wait for
// the same timer, so a locked registry costs one attempt a second and not one per change.
constexpr int64_t kRetryMs = 1000;
// The write-ahead log is copied back and truncated this long after the last
// write.
constexpr int64_t kCheckpointDelayMs = 2000;

}  // namespace

StateWriter::StateWriter(std::string root, Loop &loop, std::function<void(int, const std::string &)> warn)
    : root_(std::move(root)), loop_(loop), warn_(std::move(warn)) {}

// A failed open leaves reg_ empty, so the next call tries again. The pointer leads into reg_ and
// is dead after drop_connection(); fetch it anew for each use.
Registry *StateWriter::registry() {
    if (!reg_) {
        try {
            reg_.emplace(root_, Registry::Mode::read_write, 64);
            reg_->set_busy_timeout(kBusyTimeoutMs);
            ++connections_;
        } catch (const std::exception &e) {
            log("cannot open the registry: %s", e.what());
            return nullptr;
        }
    }
    return &*reg_;
}

void StateWriter::drop_connection() { reg_.reset(); }

// With no retry pending, the change has been tried against the registry by the time the caller
// goes on; otherwise it only joins the end of the queue.
void StateWriter::queue(Item item) {
    queue_.push_back(std::move(item));
    flush();
}

void StateWriter::put(const ResourceState &row) { queue({Kind::row, row, row.resource, {}, {}}); }

void StateWriter::event(const std::string &resource, const std::string &kind, const std::string &detail) {
    queue({Kind::event, {}, resource, kind, detail});
}

void StateWriter::status(const std::string &resource, int status, const std::string &message) {
    queue({Kind::status, {}, resource, message, {}, status});
}

// The numbers travel in the item's general fields: n1 is the sum and n2 the elapsed time. apply()
// must unpack them in the same way, as it does status() with n1 and a.
void StateWriter::report(const std::string &resource, int64_t sum, int64_t elapsed_ms) {
    queue({Kind::report, {}, resource, {}, {}, sum, elapsed_ms});
}

void StateWriter::clear_reports(const std::string &resource) {
    queue({Kind::clear_reports, {}, resource, {}, {}});
}

void StateWriter::flags(const std::string &resource, const ResourceFlags &f) {
    queue({Kind::flags, {}, resource, {}, {}, 0, 0, f});
}

void StateWriter::remove(const std::string &resource) { queue({Kind::remove, {}, resource, {}, {}}); }

void StateWriter::apply(Registry &reg, const Item &item) {
    // A resource deleted meanwhile takes its rows with it: nothing of it
    // is left to write.
    try {
        switch (item.kind) {
        case Kind::row:
            (void)StateStore(reg).put_decided(item.row);
            break;
        case Kind::event:
            reg.add_event(item.resource, item.a, item.b);
            break;
        case Kind::status:
            reg.set_status(item.resource, static_cast<int>(item.n1), item.a);
            break;
        case Kind::report:
            (void)reg.add_fm_report(item.resource, item.n1, item.n2);
            break;
        case Kind::clear_reports:
            reg.clear_fm_reports(item.resource);
            break;
        case Kind::flags:
            store_flags(reg, item.resource, item.flags);
            break;
        case Kind::remove:
            reg.remove_resource(item.resource);
            break;
        }
    } catch (const Error &e) {
        // Only a missing resource is passed over: trying it again would fail the same way each
        // time and hold up everything queued with it. Any other error leaves write_all() before
        // the queue is cleared.
        if (e.code() != TQDS_ENORESOURCE)
            throw;
    }
}

void StateWriter::write_all() {
    Registry *reg = registry();
    if (!reg)
        throw Error(TQDS_EREGISTRY, "the registry cannot be opened");
    reg->transaction([&] {
        for (const Item &item : queue_)
            apply(*reg, item);
    });
    // Reached only when the transaction has returned. A throw skips it, so the items stay in their
    // order for the next attempt.
    queue_.clear();
}

// A nonzero retry_timer_ means that a failure waits for its second to pass; until then new changes
// are queued but not tried.
void StateWriter::flush() {
    if (queue_.empty() || retry_timer_ != 0)
        return;
    try {
        write_all();
    } catch (const std::exception &e) {
        last_error_ = e.what();
        // One warning per episode: failures at 0, 1000 and 2000 ms give a single line, and the
        // success at 3000 ms gives the notice below.
        if (!failing_)
            warn_(LOG_WARNING, "the registry of " + root_ + " could not be written (" + last_error_ +
                                   "); the changes are kept and written when it can be");
        failing_ = true;
        // The retry starts on a fresh connection, which also raises connection_number() once it is
        // open.
        drop_connection();
        schedule_retry();
        return;
    }
    if (failing_)
        warn_(LOG_NOTICE, "the registry of " + root_ + " is written again; every kept change has been written");
    failing_ = false;
    schedule_checkpoint();
}

void StateWriter::schedule_retry() {
    retry_timer_ = loop_.after(kRetryMs, [this] {
        // Must be zeroed before flush(), which returns at once while it is set; the retry would
        // otherwise never write.
        retry_timer_ = 0;
        flush();
    });
}

void StateWriter::schedule_checkpoint() {
    // Each write pushes the checkpoint back: writes at 0 and 1500 ms lead to one checkpoint at
    // 3500 ms. Cancelling 0 or a timer that has fired does nothing.
    loop_.cancel(checkpoint_timer_);
    checkpoint_timer_ = loop_.after(kCheckpointDelayMs, [this] {
        checkpoint_timer_ = 0;
        if (Registry *reg = registry(); reg && !reg->checkpoint())
            log("the registry's write-ahead log could not be truncated yet");
    });
}

}  // namespace tqc::daemon
