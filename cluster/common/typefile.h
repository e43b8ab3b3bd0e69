// SPDX-License-Identifier: GPL-2.0-or-later
// typefile.h - resource types, their property declarations and value checks.
//
// A resource type file is a small INI-style text (see cluster/types/README):
// a [type] section with the name and the method directory, a [methods]
// section mapping method names to program names, and one [property NAME]
// section per property. Values of properties are kept as text everywhere
// (registry, command line, method arguments); check_value() decides whether
// a text is a valid value of a declaration and returns its canonical form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tqc {

enum class Kind { string, integer, boolean, enumeration, stringarray };

// When a property may change: at any time, only while the resource is not
// online, or only when the resource is created.
enum class Tunable { anytime, when_offline, at_creation };

// Element format of a string array: free text, "port/tcp" or "port/udp",
// or an absolute path.
enum class Format { any, port, absolute_path };

struct PropDecl {
    std::string name;
    Kind kind = Kind::string;
    bool standard = false;  // a standard (-r) rather than extension (-x) property
    std::optional<std::string> default_value;  // canonical text; unset when absent
    std::optional<int64_t> min, max;  // int: value; string: length; array: count
    std::vector<std::string> enum_values;
    Tunable tunable = Tunable::anytime;
    Format format = Format::any;
    std::string description;
};

// The method names a type may map to programs.
inline constexpr std::string_view method_names[] = {
    "validate", "start", "stop", "update",
    "monitor_check", "monitor_start", "monitor_stop"};

struct TypeDecl {
    std::string name;
    std::string method_dir;
    int debug_level = 0;
    std::map<std::string, std::string> methods;  // method name -> program
    std::vector<PropDecl> props;

    const PropDecl *find(std::string_view prop) const;
};

// Parses a type file; throws Error(TQDS_EINVAL) naming the line on failure.
TypeDecl parse_type_file(std::string_view text);

// Canonical text of value for decl (booleans become TRUE/FALSE, integers
// lose leading zeros and '+'), or throws Error(TQDS_EPROPERTY) with a
// message naming the property.
std::string check_value(const PropDecl &decl, std::string_view value);

// Items of a comma-separated list; the empty text is the empty list.
std::vector<std::string> split_list(std::string_view text);

// Integer in the decimal text of a checked int property.
int parse_int(std::string_view text);

std::string_view kind_name(Kind kind);
std::string_view tunable_name(Tunable tunable);
std::string_view format_name(Format format);
std::optional<Kind> kind_from_name(std::string_view name);
std::optional<Tunable> tunable_from_name(std::string_view name);
std::optional<Format> format_from_name(std::string_view name);

// True when a property's value must never be shown or logged.
bool is_secret_name(std::string_view name);

// Resource, group and type names: letters, digits, '_', '-', '.', at most
// 255 characters, not starting with '-' or '.'.
bool valid_name(std::string_view name);

}  // namespace tqc
