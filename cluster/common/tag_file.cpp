// SPDX-License-Identifier: GPL-2.0-or-later
// The process monitor's per-tag state files.
#include "tag_file.h"

#include <dirent.h>

#include <fstream>

namespace tqc {

// The backslash is escaped too, so that a real newline ("\n" in the file) differs from a backslash
// followed by an n ("\\n"). No raw newline remains, which read_tag_file() needs as it reads by
// line.
std::string tag_file_escape(std::string_view v)
{
    std::string out;
    for (char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out.push_back(c);
    }
    return out;
}

namespace {

// Reverses tag_file_escape(): a backslash before n gives a newline, before another character that
// character. A lone backslash at the end is kept.
std::string unescape(std::string_view v)
{
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
            out.push_back(v[i + 1] == 'n' ? '\n' : v[i + 1]);
            ++i;
        } else {
            out.push_back(v[i]);
        }
    }
    return out;
}

}  // namespace

std::map<std::string, std::string> read_tag_file(const std::string &path)
{
    std::map<std::string, std::string> kv;
    std::ifstream in(path);
    std::string line;
    // Splits at the first '=', so a value may contain more of them. Lines without one are skipped,
    // and a repeated key keeps its last value.
    while (std::getline(in, line))
        if (size_t eq = line.find('='); eq != std::string::npos)
            kv[line.substr(0, eq)] = unescape(std::string_view(line).substr(eq + 1));
    return kv;
}

std::vector<std::string> tag_file_names(const std::string &dir)
{
    std::vector<std::string> files;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return files;
    while (dirent *e = readdir(d)) {
        std::string f = e->d_name;
        if (f != "." && f != ".." && !f.ends_with(".tmp"))
            files.push_back(f);
    }
    closedir(d);
    return files;
}

}  // namespace tqc
