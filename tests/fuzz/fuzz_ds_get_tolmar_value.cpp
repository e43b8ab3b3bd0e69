// Fuzzes the key-value lookup with the input as the file's content. An input
// that starts with byte 1 carries its own key on its first line; otherwise
// the key is "Password".
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "ds_utils.h"

namespace {

// One unlinked file per fuzzing process, rewritten for each input and
// named through its descriptor, so that nothing is left behind however the
// fuzzer ends.
int file_fd()
{
    static const int fd = [] {
        char name[] = "/tmp/ovmq-fuzz-tolmar-XXXXXX";
        int made = mkstemp(name);
        if (made < 0)
            abort();
        unlink(name);
        return made;
    }();
    return fd;
}

// The lowest free descriptor: unchanged after a lookup that closed its file.
int lowest_free_fd()
{
    int fd = dup(0);
    if (fd >= 0)
        close(fd);
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string key = "Password";
    std::string content(reinterpret_cast<const char *>(data), size);
    if (!content.empty() && content[0] == '\1') {
        size_t end = content.find('\n');
        key = content.substr(1, end == std::string::npos ? std::string::npos : end - 1);
        key = key.c_str();
        content = end == std::string::npos ? "" : content.substr(end + 1);
    }

    int fd = file_fd();
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size()))
        abort();
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    int free_fd = lowest_free_fd();
    char value[DS_TOLMAR_VALUE_SIZE];
    int result = ds_get_tolmar_value(path.c_str(), key.c_str(), value);
    if (lowest_free_fd() != free_fd)
        abort(); // the file was left open
    switch (result) {
    case 0:
        if (strnlen(value, sizeof value) >= sizeof value)
            abort();
        break;
    case 1:
    case 3:
    case 18:
        break;
    default:
        abort();
    }
    return 0;
}
