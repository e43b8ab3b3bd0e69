// SPDX-License-Identifier: GPL-2.0-or-later
// Helpers shared by the agent library's unit tests: a private temporary
// directory, small file writers and a count of open file descriptors.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace unit {

using Lines = std::vector<std::string>;

// The lines of several lists, in order.
inline Lines cat(std::initializer_list<Lines> parts)
{
    Lines out;
    for (const Lines &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A directory that lives as long as the object; removed with its files.
class TempDir {
public:
    TempDir()
    {
        char name[] = "/tmp/ovmq-unit-XXXXXX";
        const char *made = mkdtemp(name);
        if (made != nullptr)
            path_ = made;
    }
    ~TempDir()
    {
        if (!path_.empty())
            (void)std::system(("rm -rf '" + path_ + "'").c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

    // Writes content (bytes as given) to name and returns the full path.
    std::string write(const std::string &name, const std::string &content,
                      mode_t mode = 0644) const
    {
        std::string full = file(name);
        FILE *f = std::fopen(full.c_str(), "wb");
        EXPECT_NE(f, nullptr) << full;
        if (f != nullptr) {
            EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), f),
                      content.size());
            std::fclose(f);
        }
        EXPECT_EQ(chmod(full.c_str(), mode), 0);
        return full;
    }

private:
    std::string path_;
};

// Number of file descriptors this process has open.
inline int open_fds()
{
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return -1;
    int n = 0;
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n - 3; // ".", ".." and the descriptor of the listing itself
}

} // namespace unit
