// SPDX-License-Identifier: GPL-2.0-or-later
// state_writer.h - the registry written behind the daemon's memory: every
// change is queued in order and written at once over the one connection
// the daemon keeps; a write that fails (the registry locked past the short
// busy timeout, a full disk) stays queued and is retried until it lands,
// with one warning when the failures begin and one when they end.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "registry.h"
#include "resource_flags.h"
#include "state.h"

namespace tqc::daemon {

class Loop;

class StateWriter {
public:
    // warn(priority, text): the daemon's log, for the two lines of an
    // episode of failures.
    StateWriter(std::string root, Loop &loop, std::function<void(int, const std::string &)> warn);

    // The kept connection, opened on first use; null when the registry
    // cannot be opened (the reason went to warn once).
    Registry *registry();
    // The connection is suspect after a failed read: the next use opens
    // it again.
    void drop_connection();
    // Counts the connections opened: a per-connection value (such as
    // data_version) read from an earlier one says nothing of this one.
    [[nodiscard]] uint64_t connection_number() const { return connections_; }

    void put(const ResourceState &row);
    void event(const std::string &resource, const std::string &kind, const std::string &detail);
    void status(const std::string &resource, int status, const std::string &message);
    void report(const std::string &resource, int64_t sum, int64_t elapsed_ms);
    void clear_reports(const std::string &resource);
    void flags(const std::string &resource, const ResourceFlags &f);
    // Removes the resource's row (its state, reports and flags go with it).
    void remove(const std::string &resource);

    // Writes what is queued, unless an earlier failure waits for its retry.
    void flush();
    [[nodiscard]] size_t queued() const { return queue_.size(); }
    [[nodiscard]] bool failing() const { return failing_; }
    // Why the last write failed, while failing().
    [[nodiscard]] const std::string &last_error() const { return last_error_; }

private:
    enum class Kind { row, event, status, report, clear_reports, flags, remove };
    struct Item {
        Kind kind;
        ResourceState row;
        std::string resource, a, b;
        int64_t n1 = 0, n2 = 0;
        ResourceFlags flags = {};
    };
    void queue(Item item);
    void write_all();
    void apply(Registry &reg, const Item &item);
    void schedule_retry();
    void schedule_checkpoint();

    std::string root_;
    Loop &loop_;
    std::function<void(int, const std::string &)> warn_;
    std::optional<Registry> reg_;
    uint64_t connections_ = 0;
    std::deque<Item> queue_;
    bool failing_ = false;
    std::string last_error_;
    uint64_t retry_timer_ = 0, checkpoint_timer_ = 0;
};

}  // namespace tqc::daemon
