// SPDX-License-Identifier: GPL-2.0-or-later
// Resource type files and property value checks.
#include "typefile.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>

#include "error.h"

namespace tqc {
namespace {

// Each table serves both directions, through name_of() and from_name(). The words are those type
// files use, so renaming one changes which files parse.
constexpr std::pair<Kind, std::string_view> kinds[] = {
    {Kind::string, "string"},       {Kind::integer, "int"},
    {Kind::boolean, "boolean"},     {Kind::enumeration, "enum"},
    {Kind::stringarray, "stringarray"}};
constexpr std::pair<Tunable, std::string_view> tunables[] = {
    {Tunable::anytime, "anytime"},
    {Tunable::when_offline, "when_offline"},
    {Tunable::at_creation, "at_creation"}};
constexpr std::pair<Format, std::string_view> formats[] = {
    {Format::any, "any"},
    {Format::port, "port"},
    {Format::absolute_path, "absolute_path"}};

// A value missing from the table gives "?" instead of an error, so a new enumerator needs its row
// here.
template <typename E, size_t N>
std::string_view name_of(const std::pair<E, std::string_view> (&table)[N], E e)
{
    for (const auto &[v, n] : table)
        if (v == e)
            return n;
    return "?";
}

// The match is exact, case included. An unknown name gives nullopt, which parse_type_file() turns
// into an error with the line number.
template <typename E, size_t N>
std::optional<E> from_name(const std::pair<E, std::string_view> (&table)[N],
                           std::string_view name)
{
    for (const auto &[v, n] : table)
        if (n == name)
            return v;
    return std::nullopt;
}

// The casts are needed because isspace() is undefined for negative char values. A carriage return
// counts as space, so lines ending in CR LF parse too.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// from_chars() takes a minus but no plus, so a leading plus is removed first.
std::optional<int64_t> to_int(std::string_view s)
{
    if (!s.empty() && s.front() == '+')
        s.remove_prefix(1);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be used up: "", "12x" and a number too large for 64 bits all give
    // nullopt.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

// The four-iterator form of equal() compares lengths as well, so "true1" does not match "true".
bool iequals(std::string_view a, std::string_view b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// before 'value' after. Built by appending: GCC 12 at -O3 reports a false
// -Wrestrict overlap for a literal prepended to a std::string temporary.
std::string quoted(std::string_view before, std::string_view value, std::string_view after)
{
    std::string s(before);
    s += '\'';
    s += value;
    s += '\'';
    s += after;
    return s;
}

// Does not return, so the cases of check_value() that end in it need no break.
[[noreturn]] void bad_value(const PropDecl &d, const std::string &why)
{
    throw Error(TQDS_EPROPERTY, "property " + d.name + ": " + why);
}

// Both bounds are inclusive, and one that is not set is not applied. n is the number itself, a
// string's length or a list's item count, as what says.
void check_bounds(const PropDecl &d, int64_t n, const char *what)
{
    if (d.min && n < *d.min)
        bad_value(d, std::string(what) + " " + std::to_string(n) +
                         " is below the minimum " + std::to_string(*d.min));
    if (d.max && n > *d.max)
        bad_value(d, std::string(what) + " " + std::to_string(n) +
                         " is above the maximum " + std::to_string(*d.max));
}

// item must not be empty, since front() is undefined on an empty string; check_value() refuses
// empty items before it calls this.
void check_element(const PropDecl &d, const std::string &item)
{
    switch (d.format) {
    case Format::any:
        return;
    case Format::absolute_path:
        if (item.front() != '/')
            bad_value(d, "'" + item + "' is not an absolute path");
        return;
    case Format::port: {
        // "80/tcp" has its slash at 2, which gives port 80 and protocol "tcp". Without a slash
        // there is no port, and the form check below fails.
        auto slash = item.find('/');
        auto port = slash == std::string::npos
                        ? std::nullopt
                        : to_int(std::string_view(item).substr(0, slash));
        std::string_view proto =
            slash == std::string::npos ? "" : std::string_view(item).substr(slash + 1);
        // to_int() accepts a sign, so "+80/tcp" has to be refused here.
        if (!port || item.front() == '+' || item.front() == '-' ||
            (proto != "tcp" && proto != "udp"))
            bad_value(d, "'" + item + "' is not of the form port/tcp or port/udp");
        if (*port < 1 || *port > 65535)
            bad_value(d, "port " + std::to_string(*port) + " is out of 1..65535");
        return;
    }
    }
}

}  // namespace

std::string_view kind_name(Kind k) { return name_of(kinds, k); }
std::string_view tunable_name(Tunable t) { return name_of(tunables, t); }
std::string_view format_name(Format f) { return name_of(formats, f); }
std::optional<Kind> kind_from_name(std::string_view n) { return from_name(kinds, n); }
std::optional<Tunable> tunable_from_name(std::string_view n) { return from_name(tunables, n); }
std::optional<Format> format_from_name(std::string_view n) { return from_name(formats, n); }

// Finds the word anywhere in the name and in any case, so "Admin_Password" matches. Only the name
// is lowered, so word must stay in lower case.
bool is_secret_name(std::string_view name)
{
    static constexpr std::string_view word = "password";
    auto it = std::search(name.begin(), name.end(), word.begin(), word.end(),
                          [](char a, char b) {
                              return std::tolower(static_cast<unsigned char>(a)) == b;
                          });
    return it != name.end();
}

// With no slash allowed and no leading dot, a valid name is a single path component and cannot be
// "." or "..". The limit of 255 counts bytes.
bool valid_name(std::string_view name)
{
    if (name.empty() || name.size() > 255 || name.front() == '-' || name.front() == '.')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ||
               c == '.';
    });
}

// The result points into props, so it must not outlive this declaration or a change to that list.
// nullptr when no property has the name.
const PropDecl *TypeDecl::find(std::string_view prop) const
{
    for (const auto &p : props)
        if (p.name == prop)
            return &p;
    return nullptr;
}

// Keeps empty items, so that check_value() can refuse them: "a,,b" gives three items and "a," two.
// Empty text gives no items, and spaces are not trimmed.
std::vector<std::string> split_list(std::string_view text)
{
    std::vector<std::string> items;
    if (text.empty())
        return items;
    for (;;) {
        auto comma = text.find(',');
        items.emplace_back(text.substr(0, comma));
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return items;
}

// Text that is not an integer reads as 0. The cast loses nothing for a value that check_value()
// returned for an integer property, as that fits 32 bits.
int parse_int(std::string_view text)
{
    return static_cast<int>(to_int(text).value_or(0));
}

// Returns the value in the form to keep: integers and booleans are normalized, the other kinds
// come back unchanged. A value that does not fit throws through bad_value().
std::string check_value(const PropDecl &d, std::string_view value)
{
    switch (d.kind) {
    case Kind::string:
        // The length is in bytes, so a character outside ASCII counts more than once in UTF-8.
        check_bounds(d, static_cast<int64_t>(value.size()), "length");
        return std::string(value);
    case Kind::integer: {
        auto n = to_int(value);
        // The 32-bit range holds even when the property sets no bounds of its own.
        if (!n || *n < INT32_MIN || *n > INT32_MAX)
            bad_value(d, quoted("", value, " is not an integer"));
        check_bounds(d, *n, "value");
        // Printing the number again drops a plus and leading zeros: "+007" becomes "7".
        return std::to_string(*n);
    }
    case Kind::boolean:
        if (iequals(value, "true"))
            return "TRUE";
        if (iequals(value, "false"))
            return "FALSE";
        bad_value(d, quoted("", value, " is not TRUE or FALSE"));
    case Kind::enumeration:
        // Unlike booleans, enum values must match in case.
        if (std::find(d.enum_values.begin(), d.enum_values.end(), value) ==
            d.enum_values.end())
            bad_value(d, quoted("", value, " is not one of its values"));
        return std::string(value);
    case Kind::stringarray: {
        // An empty value is a list of no items: the loop is skipped, and only a minimum of 1 or
        // more refuses it.
        auto items = split_list(value);
        for (const auto &item : items) {
            if (item.empty())
                bad_value(d, quoted("the list ", value, " has an empty item"));
            check_element(d, item);
        }
        check_bounds(d, static_cast<int64_t>(items.size()), "item count");
        return std::string(value);
    }
    }
    // Reached only when d.kind holds none of the enumerators above.
    bad_value(d, "unknown kind");
}

// Reads line by line and throws at the first error. A property's keys may come in any order, so
// the checks that need several of them wait for finish(), which runs at the next section header
// and at the end of the text.
TypeDecl parse_type_file(std::string_view text)
{
    TypeDecl type;
    enum class Section { none, type, methods, property } section = Section::none;
    std::set<std::string> seen;  // "section/key" and "[section]" already given
    // Points at the newest element of type.props, or is null outside a property section. Adding a
    // property may move the elements, so it is set anew from each emplace_back().
    PropDecl *prop = nullptr;
    int line_no = 0;
    // Holds line_no by reference, so the message names the line being read at the time of the
    // call.
    auto fail = [&line_no](const std::string &why) -> void {
        throw Error(TQDS_EINVAL, "line " + std::to_string(line_no) + ": " + why);
    };
    // Checks the property just finished: kind given, enum values, default valid.
    std::set<std::string> kind_given;
    // The default is checked after later lines have been read, so its own line is remembered for
    // the message.
    int default_line = 0;
    auto finish = [&]() {
        if (!prop)
            return;
        // prop->kind has a value whether or not the file gave one, so the names with a kind are
        // recorded separately.
        if (!kind_given.count(prop->name))
            fail("property " + prop->name + " has no kind");
        if (prop->kind == Kind::enumeration && prop->enum_values.empty())
            fail("enum property " + prop->name + " has no values");
        if (prop->default_value) {
            try {
                // Stores the checked form, so "default = true" is kept as "TRUE".
                prop->default_value = check_value(*prop, *prop->default_value);
            } catch (const Error &e) {
                line_no = default_line;
                fail(std::string("default of ") + e.what());
            }
        }
    };

    while (!text.empty()) {
        ++line_no;
        auto nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        // The last line may lack a newline. npos + 1 would wrap to 0 and remove nothing, and the
        // loop would not end.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // A '#' starts a comment only as the first character of the trimmed line; later in a line
        // it belongs to the value.
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            if (line.back() != ']')
                fail("section header without ']'");
            std::string header(trim(line.substr(1, line.size() - 2)));
            if (!seen.insert("[" + header + "]").second)
                fail("section [" + header + "] given twice");
            // Must run while prop still points at the previous property, before a new one is
            // added.
            finish();
            prop = nullptr;
            if (header == "type") {
                section = Section::type;
            } else if (header == "methods") {
                section = Section::methods;
            } else if (header.rfind("property ", 0) == 0) {
                // 9 is the length of "property ", the prefix tested above.
                std::string name(trim(std::string_view(header).substr(9)));
                if (!valid_name(name))
                    fail("invalid property name '" + name + "'");
                section = Section::property;
                prop = &type.props.emplace_back();
                prop->name = name;
            } else {
                fail("unknown section [" + header + "]");
            }
            continue;
        }
        // Only the first '=' separates, so a value may contain others.
        auto eq = line.find('=');
        if (eq == std::string_view::npos)
            fail("expected 'key = value'");
        std::string key(trim(line.substr(0, eq)));
        std::string value(trim(line.substr(eq + 1)));
        // Makes a key unique within its section, not in the whole file: two properties may each
        // have a "min", stored as "p:a/min" and "p:b/min", while a key of [type] is stored as
        // "s:1/name".
        std::string scope = prop ? "p:" + prop->name : "s:" + std::to_string(static_cast<int>(section));
        if (!seen.insert(scope + "/" + key).second)
            fail("key '" + key + "' given twice");
        switch (section) {
        case Section::none:
            fail("key outside a section");
            break;
        case Section::type:
            if (key == "name") {
                if (!valid_name(value))
                    fail("invalid type name '" + value + "'");
                type.name = value;
            } else if (key == "method_dir") {
                type.method_dir = value;
            } else {
                fail("unknown key '" + key + "' in [type]");
            }
            break;
        case Section::methods:
            if (std::find(std::begin(method_names), std::end(method_names), key) ==
                std::end(method_names))
                fail("unknown method '" + key + "'");
            // Without a slash the program is a plain file name and cannot lead into another
            // directory.
            if (value.empty() || value.find('/') != std::string::npos)
                fail("method " + key + " needs a bare program name");
            type.methods[key] = value;
            break;
        case Section::property:
            if (key == "class") {
                if (value != "standard" && value != "extension")
                    fail("class must be standard or extension");
                prop->standard = value == "standard";
            } else if (key == "kind") {
                auto k = kind_from_name(value);
                if (!k)
                    fail("unknown kind '" + value + "'");
                prop->kind = *k;
                kind_given.insert(prop->name);
            } else if (key == "default") {
                // Kept unchecked for now, since the kind, bounds or values it depends on may
                // follow on later lines.
                prop->default_value = value;
                default_line = line_no;
            } else if (key == "min" || key == "max") {
                auto n = to_int(value);
                if (!n)
                    fail(key + " must be an integer");
                (key == "min" ? prop->min : prop->max) = *n;
            } else if (key == "values") {
                // Split at commas only, so a space after a comma becomes part of the next value.
                prop->enum_values = split_list(value);
            } else if (key == "tunable") {
                auto t = tunable_from_name(value);
                if (!t)
                    fail("unknown tunable '" + value + "'");
                prop->tunable = *t;
            } else if (key == "format") {
                auto f = format_from_name(value);
                if (!f)
                    fail("unknown format '" + value + "'");
                prop->format = *f;
            } else if (key == "description") {
                prop->description = value;
            } else {
                fail("unknown key '" + key + "' in [property " + prop->name + "]");
            }
            break;
        }
    }
    // The last property has no header after it to finish it. An error in it, such as a missing
    // kind, names the line after the last: 11 for a file of 10 lines.
    ++line_no;
    finish();
    // Thrown without a line number, as no single line is at fault.
    if (type.name.empty())
        throw Error(TQDS_EINVAL, "the type file has no [type] name");
    return type;
}

}  // namespace tqc
