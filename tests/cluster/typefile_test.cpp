// SPDX-License-Identifier: GPL-2.0-or-later
// Type files and property values.
#include <gtest/gtest.h>

#include "error.h"
#include "typefile.h"

namespace {

// Gives the message of the refusal, after checking its code. A text that parses gives "parsed",
// which contains none of the expected messages, so a wrongly accepted file fails in the caller's
// comparison.
std::string parse_error(const std::string &text)
{
    try {
        (void)tqc::parse_type_file(text);
    } catch (const tqc::Error &e) {
        EXPECT_EQ(e.code(), TQDS_EINVAL);
        return e.what();
    }
    return "parsed";
}

TEST(TypeFile, ParsesEverySection)
{
    // The text also carries a comment, blank lines and padding that must not reach the result: "
    // monitor_start   =   ms_prog  " gives the key monitor_start and the value ms_prog.
    auto t = tqc::parse_type_file(
        "# comment\n[type]\nname = T.x\nmethod_dir = /m\n\n[methods]\n"
        "validate = v_prog\n  monitor_start   =   ms_prog  \n"
        "[property Ports]\nclass = standard\nkind = stringarray\nformat = port\n"
        "tunable = when_offline\nmin = 1\n"
        "[property Level]\nkind = enum\nvalues = low,high\ndefault = low\n"
        "[property Empty]\nkind = string\ndefault =\n");
    EXPECT_EQ(t.name, "T.x");
    EXPECT_EQ(t.method_dir, "/m");
    EXPECT_EQ(t.methods.at("monitor_start"), "ms_prog");
    ASSERT_EQ(t.props.size(), 3u);
    const auto *ports = t.find("Ports");
    ASSERT_NE(ports, nullptr);
    EXPECT_TRUE(ports->standard);
    EXPECT_EQ(ports->format, tqc::Format::port);
    EXPECT_EQ(ports->tunable, tqc::Tunable::when_offline);
    // default_value is optional: Ports has no default line, so it stays unset, while the bare
    // "default =" of Empty sets it to an empty string.
    EXPECT_FALSE(ports->default_value);
    EXPECT_EQ(t.find("Level")->enum_values, (std::vector<std::string>{"low", "high"}));
    EXPECT_EQ(t.find("Empty")->default_value, std::optional<std::string>(""));
}

TEST(TypeFile, RefusesMalformedFilesNamingTheLine)
{
    struct Case {
        const char *text, *error;
    } cases[] = {
        {"name = x\n", "line 1: key outside a section"},
        {"[type]\nname = T\n[bogus]\n", "line 3: unknown section [bogus]"},
        {"[type]\nname = T\nname = U\n", "line 3: key 'name' given twice"},
        {"[type]\nname = T\n[type]\n", "line 3: section [type] given twice"},
        {"[type]\nname = T\nflavour = x\n", "line 3: unknown key 'flavour' in [type]"},
        {"[type]\nname = T\nnot a pair\n", "line 3: expected 'key = value'"},
        {"[type]\nname = bad/name\n", "line 2: invalid type name"},
        {"[type]\nname = T\n[methods]\nfly = p\n", "line 4: unknown method 'fly'"},
        {"[type]\nname = T\n[methods]\nstart = /bin/p\n", "needs a bare program name"},
        {"[type]\nname = T\n[property P]\ndefault = 1\n", "property P has no kind"},
        {"[type]\nname = T\n[property P]\nkind = float\n", "unknown kind 'float'"},
        {"[type]\nname = T\n[property P]\nkind = enum\n", "enum property P has no values"},
        {"[type]\nname = T\n[property P]\nkind = int\nmax = 3\ndefault = 4\n",
         "property P: value 4 is above the maximum 3"},
        {"[type]\nname = T\n[property P]\nkind = int\nmin = a\n", "min must be an integer"},
        {"[methods]\nstart = p\n", "has no [type] name"},
    };
    for (const auto &c : cases)
        EXPECT_NE(parse_error(c.text).find(c.error), std::string::npos)
            << c.text << " gave: " << parse_error(c.text);
}

tqc::PropDecl decl(tqc::Kind kind)
{
    tqc::PropDecl d;
    // CanonicalFormsAndRefusals looks for "property P: " in each refusal, so the name has to stay
    // P.
    d.name.push_back('P');
    d.kind = kind;
    return d;
}

TEST(PropertyValue, CanonicalFormsAndRefusals)
{
    using K = tqc::Kind;
    // Takes the declaration by value and returns the changed copy. What the bounds limit depends
    // on the kind: the length of a string, the value of an integer, the item count of a
    // stringarray.
    auto bounded = [](tqc::PropDecl d, int64_t lo, int64_t hi) {
        d.min = lo;
        d.max = hi;
        return d;
    };
    auto ports = decl(K::stringarray);
    ports.format = tqc::Format::port;
    auto paths = decl(K::stringarray);
    paths.format = tqc::Format::absolute_path;
    auto level = decl(K::enumeration);
    level.enum_values = {"low", "high"};

    // Integers lose a plus sign and leading zeros, "+007" to "7", and stop at 32 bits: 2147483648
    // is 2^31, one past the largest. An empty string is a valid empty list, but "a," is refused
    // for its empty second item. Port numbers are stricter than integers: "+1/tcp" has the wrong
    // form, whereas "0/tcp" has the right form and fails the range. In "/a,b" the message names
    // only the item at fault.
    struct Case {
        tqc::PropDecl d;
        const char *in;
        const char *out;  // canonical value, or part of the error
        bool ok;
    } cases[] = {
        {decl(K::string), "", "", true},
        {decl(K::string), "a,b c", "a,b c", true},
        {bounded(decl(K::string), 1, 3), "abcd", "length 4 is above the maximum 3", false},
        {decl(K::integer), "+007", "7", true},
        {decl(K::integer), "-12", "-12", true},
        {decl(K::integer), "", "'' is not an integer", false},
        {decl(K::integer), "12x", "'12x' is not an integer", false},
        {decl(K::integer), "2147483648", "is not an integer", false},
        {bounded(decl(K::integer), 1, 10), "0", "value 0 is below the minimum 1", false},
        {decl(K::boolean), "true", "TRUE", true},
        {decl(K::boolean), "False", "FALSE", true},
        {decl(K::boolean), "1", "'1' is not TRUE or FALSE", false},
        {level, "high", "high", true},
        {level, "HIGH", "'HIGH' is not one of its values", false},
        {decl(K::stringarray), "", "", true},
        {decl(K::stringarray), "a,b", "a,b", true},
        {decl(K::stringarray), "a,,b", "has an empty item", false},
        {decl(K::stringarray), "a,", "has an empty item", false},
        {bounded(decl(K::stringarray), 0, 1), "a,b", "item count 2 is above the maximum 1",
         false},
        {ports, "1/tcp,65535/udp", "1/tcp,65535/udp", true},
        {ports, "7676", "not of the form port/tcp", false},
        {ports, "7676/sctp", "not of the form port/tcp", false},
        {ports, "+1/tcp", "not of the form port/tcp", false},
        {ports, "0/tcp", "port 0 is out of 1..65535", false},
        {paths, "/a,b", "'b' is not an absolute path", false},
    };
    for (const auto &c : cases) {
        // An ok case must return exactly out. The others must throw, with TQDS_EPROPERTY and not
        // the TQDS_EINVAL of a malformed file, and with out somewhere in the message.
        try {
            std::string got = tqc::check_value(c.d, c.in);
            EXPECT_TRUE(c.ok) << c.in << " was accepted as " << got;
            EXPECT_EQ(got, c.out) << c.in;
        } catch (const tqc::Error &e) {
            EXPECT_FALSE(c.ok) << c.in << ": " << e.what();
            EXPECT_EQ(e.code(), TQDS_EPROPERTY);
            EXPECT_NE(std::string(e.what()).find("property P: "), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.out), std::string::npos) << e.what();
        }
    }
}

TEST(PropertyValue, SecretNames)
{
    // Letter case does not matter, and the word may stand at the start or at the end of the name.
    EXPECT_TRUE(tqc::is_secret_name("Admin_Password"));
    EXPECT_TRUE(tqc::is_secret_name("PASSWORD_file"));
    EXPECT_FALSE(tqc::is_secret_name("Broker_User"));
}

}  // namespace
