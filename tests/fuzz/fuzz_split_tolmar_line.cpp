// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes the split of one key-value line against a plain model of it.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ds_utils.h"

namespace {

bool separator(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The line's key and value, uncut.
void model(const std::string &line, std::string &key, std::string &value)
{
    size_t i = 0;
    while (i < line.size() && separator(line[i]))
        i++;
    size_t k = i;
    while (i < line.size() && !separator(line[i]))
        i++;
    key = line.substr(k, i - k);
    value.clear();
    if (i < line.size()) {
        size_t v = i + 1;
        size_t end = line.find('\n', v);
        value = line.substr(v, end == std::string::npos ? std::string::npos : end - v);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The line ends at its first NUL, as a C text does.
    std::vector<char> line(data, data + size);
    line.push_back('\0');
    std::string text(line.data());

    char key[DS_TOLMAR_KEY_SIZE];
    char value[DS_TOLMAR_VALUE_SIZE];
    int cut = split_tolmar_line(line.data(), key, value);

    std::string want_key, want_value;
    model(text, want_key, want_value);
    bool want_cut = want_key.size() >= DS_TOLMAR_KEY_SIZE ||
                    want_value.size() >= DS_TOLMAR_VALUE_SIZE;
    if (cut != (want_cut ? 1 : 0))
        abort();
    if (want_key.substr(0, DS_TOLMAR_KEY_SIZE - 1) != key)
        abort();
    if (want_value.substr(0, DS_TOLMAR_VALUE_SIZE - 1) != value)
        abort();
    return 0;
}
