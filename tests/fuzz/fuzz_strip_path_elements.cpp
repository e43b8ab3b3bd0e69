// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes path trimming against a plain model: the first byte is the count,
// the rest the path.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "ds_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    int count = static_cast<int8_t>(data[0]) % 10;
    std::string path(reinterpret_cast<const char *>(data + 1), size - 1);
    path = path.c_str(); // a C text ends at its first NUL

    // Model: cut at the last "/" count times; none left is a refusal.
    bool refused = path.empty() || path[0] != '/';
    std::string want = path;
    for (int i = 0; !refused && i < count; i++) {
        size_t slash = want.rfind('/');
        if (slash == std::string::npos)
            refused = true;
        else
            want.erase(slash);
    }
    if (!refused && want.empty())
        want = "/";

    ds_owned_str got(strip_path_elements(path.c_str(), count));
    if (refused != !got)
        abort();
    if (got && want != got.get())
        abort();
    return 0;
}
