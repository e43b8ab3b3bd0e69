// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes the resource type file parser and the property value checks: a
// malformed file or value must be refused with tqc::Error, never crash, and
// every value the check accepts must be accepted again in its canonical form.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "error.h"
#include "typefile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view input(reinterpret_cast<const char *>(data), size);
    // The first line is a property value to check, the rest the type file.
    size_t nl = input.find('\n');
    std::string_view value = nl == std::string_view::npos ? input : input.substr(0, nl);
    std::string_view file = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

    (void)tqc::split_list(value);
    try {
        tqc::TypeDecl type = tqc::parse_type_file(file);
        for (const tqc::PropDecl &decl : type.props) {
            try {
                std::string canonical = tqc::check_value(decl, value);
                if (tqc::check_value(decl, canonical) != canonical)
                    abort();
            } catch (const tqc::Error &) {
            }
        }
    } catch (const tqc::Error &) {
    }
    return 0;
}
