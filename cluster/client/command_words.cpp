// SPDX-License-Identifier: LGPL-2.1-or-later
// Splitting a command line the way /bin/sh does, for the lines where that is
// only word splitting and quote removal.
#include "command_words.h"

namespace tqc {
namespace {

// Characters that, unquoted, make the shell do more than split words: every
// expansion, operator, pattern, comment and brace or history form of the
// common shells. Some of them mean something only at the start of a word;
// refusing them anywhere keeps the rule simple and only costs a shell.
constexpr std::string_view kShellSyntax = "$`|;&<>(){}*?[~#!\n";

constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool plain_command_words(std::string_view line, std::vector<std::string> &words)
{
    words.clear();
    std::string word;
    bool in_word = false;       // a word has begun, perhaps empty ('')
    bool first_has_eq = false;  // an unquoted "=" in the first word
    auto refuse = [&] {
        words.clear();
        return false;
    };
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (is_blank(c)) {
            if (in_word)
                words.push_back(std::move(word));
            word.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '\'') {
            size_t end = line.find('\'', i + 1);
            if (end == std::string_view::npos)
                return refuse();
            word.append(line.substr(i + 1, end - i - 1));
            i = end;
        } else if (c == '"') {
            size_t end = line.find_first_of("\"$`\\", i + 1);
            if (end == std::string_view::npos || line[end] != '"')
                return refuse();
            word.append(line.substr(i + 1, end - i - 1));
            i = end;
        } else if (c == '\\') {
            // A backslash before a newline joins lines; left to the shell.
            if (i + 1 == line.size() || line[i + 1] == '\n')
                return refuse();
            word += line[++i];
        } else if (kShellSyntax.find(c) != std::string_view::npos) {
            return refuse();
        } else {
            if (c == '=' && words.empty())
                first_has_eq = true;
            word += c;
        }
    }
    if (in_word)
        words.push_back(std::move(word));
    if (words.empty() || first_has_eq || words[0].find('/') == std::string::npos)
        return refuse();
    return true;
}

}  // namespace tqc
