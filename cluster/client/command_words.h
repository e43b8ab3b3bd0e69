// SPDX-License-Identifier: LGPL-2.1-or-later
// command_words.h - the words of a command line that needs no shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tqc {

// Splits line into the words /bin/sh would pass to execve, when the line is
// one simple command of plain words that the shell would run without any
// expansion of its own: words separated by blanks or tabs, quoted with
// '...', "..." (holding no $, ` or \) or a backslash before one character,
// the first word naming the program by a path (it holds a "/", so no
// built-in, function or PATH search is involved). Anything else (an unquoted
// $ ` | ; & < > ( ) { } * ? [ ~ # ! or newline, an unterminated quote, an
// assignment or a redirection, a bare program name, an empty line) returns
// false with words cleared: the caller runs the line through the shell,
// which gives it its usual meaning.
[[nodiscard]] bool plain_command_words(std::string_view line, std::vector<std::string> &words);

}  // namespace tqc
