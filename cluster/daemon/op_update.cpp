// SPDX-License-Identifier: GPL-2.0-or-later
// Update and any other run of methods asked for: the methods run under the
// resource's one-operation rule; the state does not move.
#include "lifecycle.h"

namespace tqc::daemon {

void Lifecycle::begin_methods(const std::string &resource, LifecycleOp &op) {
    int rc = runner_.begin(op.conn, op.q, [this, resource](int code, int exit_status, const std::string &method) {
        end_op(resource, life_[resource].current, code, exit_status, method, {});
    });
    if (rc != 0)
        end_op(resource, op, rc, -1, {}, {});
}

}  // namespace tqc::daemon
