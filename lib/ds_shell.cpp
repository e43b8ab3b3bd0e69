// SPDX-License-Identifier: GPL-2.0-or-later
// Shell words for values inserted into command lines.
//
// Inside single quotes a POSIX shell takes every byte literally except the
// closing quote, so any value can be carried as '...' with each ' written as
// '\'' (close, an escaped quote, reopen). Values made only of the safe
// characters need no quoting in any argument position: none of them starts an
// expansion, a redirection, a comment, a pattern or a command separator. "~"
// (tilde expansion, also after ":" or "=" in an assignment) is outside the
// set; "=" is refused as the first character so that no shell treats the word
// as an equals expansion. A leading "-" means nothing to the shell, and quoting
// would not change what the program receives, so it stays as it is.
#include <string.h>
#include <syslog.h>

#include <string_view>

#include "ds_utils.h"

namespace {

constexpr bool safe_char(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= '0' && c <= '9'))
        return true;
    for (char s : std::string_view("_-./:,@%+="))
        if (c == static_cast<unsigned char>(s))
            return true;
    return false;
}

constexpr bool needs_quotes(std::string_view value)
{
    if (value.empty() || value.front() == '=')
        return true;
    for (char c : value)
        if (!safe_char(static_cast<unsigned char>(c)))
            return true;
    return false;
}

static_assert(!needs_quotes("/v/broker"));
static_assert(!needs_quotes("-b1"));
static_assert(needs_quotes(""));
static_assert(needs_quotes("=x"));
static_assert(needs_quotes("a~b"));
static_assert(needs_quotes("a'b"));

// Writes the quoted form into out, or only measures it when out is null.
// nested: each ' of the result is written as '\'' once more, for a place
// inside an enclosing single-quoted string.
class writer {
public:
    writer(char *out, bool nested) : out_(out), nested_(nested) {}

    void put(char c)
    {
        if (c == '\'' && nested_) {
            raw("'\\''");
            return;
        }
        raw_char(c);
    }
    void put(std::string_view s)
    {
        for (char c : s)
            put(c);
    }
    size_t size() const { return size_; }

private:
    void raw(std::string_view s)
    {
        for (char c : s)
            raw_char(c);
    }
    void raw_char(char c)
    {
        if (out_ != nullptr)
            out_[size_] = c;
        size_++;
    }

    char *out_;
    bool nested_;
    size_t size_ = 0;
};

void render(writer &w, std::string_view value)
{
    if (!needs_quotes(value)) {
        w.put(value);
        return;
    }
    w.put('\'');
    for (char c : value) {
        if (c == '\'')
            w.put("'\\''");
        else
            w.put(c);
    }
    w.put('\'');
}

char *quote(const char *value, bool nested)
{
    std::string_view v(value);
    writer measure(nullptr, nested);
    render(measure, v);
    char *out = static_cast<char *>(malloc(measure.size() + 1));
    if (out == nullptr) {
        tqds_syslog(LOG_ERR, "Out of memory.");
        return nullptr;
    }
    writer w(out, nested);
    render(w, v);
    out[w.size()] = '\0';
    return out;
}

}  // namespace

char *ds_shell_quote(const char *value) { return quote(value, false); }

char *ds_shell_quote_nested(const char *value) { return quote(value, true); }
