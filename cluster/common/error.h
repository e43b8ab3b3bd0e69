// SPDX-License-Identifier: GPL-2.0-or-later
// error.h - the one exception type of the framework's core.
//
// Every failure carries the framework error code (framework/tqds.h) that a
// libtqds call returns for it and a message that names what is wrong (the
// property, the resource, the file).
#pragma once

#include <stdexcept>
#include <string>

#include "tqds.h"

namespace tqc {

class Error : public std::runtime_error {
public:
    Error(int code, const std::string &message)
        : std::runtime_error(message), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

}  // namespace tqc
