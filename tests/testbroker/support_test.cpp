// SPDX-License-Identifier: GPL-2.0-or-later
// The stand-in's parsers: what a test writes into config.properties and the
// fault file must mean what the test intends.
#include <gtest/gtest.h>

#include "support.h"

namespace tb = testbroker;

namespace {

// One row: text is parsed whole, and key must then have value. The text may define other keys too.
struct PropCase {
  const char* text;
  const char* key;
  const char* value;
};

// Test listings name a row by the key it reads, not by its bytes.
void PrintTo(const PropCase& c, std::ostream* os) { *os << "key " << c.key; }

// An empty fixture that only gives the tests their PropCase parameter.
class Properties : public ::testing::TestWithParam<PropCase> {};

TEST_P(Properties, ReadsJavaPropertiesSyntax) {
  auto props = tb::parse_properties(GetParam().text);
  // Checked first because operator[] would insert a missing key with an empty value and so hide
  // its absence from the rows that expect "".
  ASSERT_TRUE(props.contains(GetParam().key)) << GetParam().text;
  EXPECT_EQ(props[GetParam().key], GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, Properties,
    ::testing::Values(PropCase{"a=1", "a", "1"}, PropCase{"  a : 1  ", "a", "1  "},
                      PropCase{"a 1", "a", "1"}, PropCase{"a\t=\t1", "a", "1"},
                      PropCase{"# c=1\n! c=2\na=3", "a", "3"}, PropCase{"a=1\na=2", "a", "2"},
                      PropCase{"a=x\\\n    y\\\\\nb=2", "a", "xy\\"},
                      PropCase{"a\\=b=c", "a=b", "c"}, PropCase{"a=\\u00e9\\t\\n", "a", "\xc3\xa9\t\n"},
                      PropCase{"a=#not a comment", "a", "#not a comment"},
                      PropCase{"a=1\r\nb=2\r\n", "b", "2"}, PropCase{"a=", "a", ""},
                      PropCase{"a", "a", ""}));

TEST(Properties, CommentsAndBlankLinesDefineNothing) {
  EXPECT_TRUE(tb::parse_properties("# a=1\n\n   \n! b=2\n").empty());
}

TEST(Faults, WordsNumbersAndUnknownWords) {
  tb::Faults f = tb::parse_faults(
      "# comment\n silent\nslow-greeting 250\nignore-term\n\ncrash 3\nbogus 1\nslow-start\n");
  EXPECT_TRUE(f.silent);
  EXPECT_EQ(f.slow_greeting_ms, 250);
  EXPECT_TRUE(f.ignore_term);
  EXPECT_TRUE(f.crash);
  EXPECT_EQ(f.crash_status, 3);
  EXPECT_EQ(f.slow_start_ms, 1000);  // no number: the default
  EXPECT_EQ(f.unknown, "bogus");
  EXPECT_FALSE(f.refuse || f.hang || f.close || f.daemon_child || f.exit_at_start);
  EXPECT_EQ(tb::parse_faults(""), tb::Faults{});
  // A missing file means the same as an empty one: no faults.
  EXPECT_EQ(tb::read_faults("/nonexistent/fault"), tb::Faults{});
}

TEST(HostPort, SplitsAtTheLastColon) {
  struct Row {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  // "::1:7676" gives host ::1, as only the last colon separates; brackets around a host are
  // dropped. Ports run from 1 to 65535, so 0 and 65536 are refused, as is an empty host.
  for (const Row& r : {Row{"127.0.0.1:7676", true, "127.0.0.1", 7676},
                       Row{"::1:7676", true, "::1", 7676}, Row{"[::1]:1", true, "::1", 1},
                       Row{"host:65535", true, "host", 65535}, Row{"host:65536", false, "", 0},
                       Row{"host:0", false, "", 0}, Row{"host:", false, "", 0},
                       Row{":7676", false, "", 0}, Row{"host", false, "", 0},
                       Row{"host:76x", false, "", 0}, Row{"host:-1", false, "", 0}}) {
    std::string host;
    int port = 0;
    ASSERT_EQ(tb::split_host_port(r.text, &host, &port), r.ok) << r.text;
    // After a refusal the outputs are not checked.
    if (r.ok) {
      EXPECT_EQ(host, r.host);
      EXPECT_EQ(port, r.port);
    }
  }
}

TEST(Hex, RoundTripsEveryByteAndRejectsBadText) {
  // All 256 byte values, NUL included.
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(tb::hex_decode(tb::hex_encode(all)), all);
  // Empty text is valid and decodes to an empty string, not to nullopt. An odd number of digits is
  // refused.
  EXPECT_EQ(tb::hex_decode(""), std::string());
  EXPECT_EQ(tb::hex_decode("abc"), std::nullopt);
  EXPECT_EQ(tb::hex_decode("zz"), std::nullopt);
}

}  // namespace
