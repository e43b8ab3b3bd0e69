// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzzes the key-value lookup with the input as the file's content. An input
// that starts with byte 1 carries its own key on its first line; otherwise
// the key is "Password".
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "ds_utils.h"

namespace {

// One file per fuzzing process, rewritten for each input. The lookup takes
// only a named regular file with one link (no /proc/self/fd link, no
// unlinked file), so it lies in a private directory that is removed when
// the process exits; a crash leaves that small directory behind.
struct fuzz_file {
    char dir[32] = "/tmp/ovmq-fuzz-tolmar-XXXXXX";
    std::string path;
    int fd = -1;
};

fuzz_file &the_file()
{
    static fuzz_file f;
    if (f.fd < 0) {
        if (mkdtemp(f.dir) == nullptr)
            abort();
        f.path = std::string(f.dir) + "/conf";
        f.fd = open(f.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (f.fd < 0)
            abort();
        atexit([] {
            (void)unlink(the_file().path.c_str());
            (void)rmdir(the_file().dir);
        });
    }
    return f;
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

    fuzz_file &f = the_file();
    int fd = f.fd;
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size()))
        abort();
    const std::string &path = f.path;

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
