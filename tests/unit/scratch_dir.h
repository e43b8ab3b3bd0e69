// A private scratch directory for one test, removed with its files.
#pragma once

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

// Construction makes the directory; destruction unlinks its entries before rmdir, which fails on a
// directory that is not empty. An empty path_ means mkdtemp failed, and the destructor then
// removes nothing.
class ScratchDir {
public:
    ScratchDir()
    {
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer.
        std::string tmpl = testing::TempDir() + "ovmq-XXXXXX";
        if (mkdtemp(tmpl.data()) != nullptr)
            path_ = tmpl;
    }
    ~ScratchDir()
    {
        if (path_.empty())
            return;
        if (DIR *d = opendir(path_.c_str())) {
            while (dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..")
                    (void)unlink((path_ + "/" + n).c_str());
            }
            closedir(d);
        }
        (void)rmdir(path_.c_str());
    }
    // Two copies would share one directory, and the first one destroyed would remove it under the
    // other.
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    void write(const std::string &name, const std::string &text) const
    {
        std::ofstream(file(name), std::ios::binary) << text;
    }

private:
    std::string path_;
};
