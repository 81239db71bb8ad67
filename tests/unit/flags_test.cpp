// The command line: grammar, numbers, messages and the usage text, compared
// byte for byte with what Go's flag package writes for the same flag set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/vornex/flags.hpp"
#include "tests/support/usage_text.hpp"

namespace {

using vornex::FlagExit;
using vornex::Flags;
using vornex::parseFlags;

// An absolute path stands in for argv[0]. The same string goes into the arguments and into the
// expected usage text, so the full stderr comparisons below hold only while both use this
// constant.
const std::string kProg = "/opt/app/bin/vornex";

// Built from kProg, so it must stay below it: namespace-scope objects in one source file are
// initialised in the order they are written.
const std::string kUsage = vtest::expectedUsage(kProg);

// parseFlags gets the program name as element 0, as in argv, so {"-keep", "2"} becomes {kProg,
// "-keep", "2"}. The vector is taken by value, which leaves the row in the case table unchanged
// for the trace and later checks.
std::vector<std::string> withProg(std::vector<std::string> args) {
  args.insert(args.begin(), kProg);
  return args;
}

// The second check uses another program name to show that the heading follows its argument. Its 19
// is the length of the expected first line: 9 for "Usage of ", 8 for "./vornex", then the colon
// and the newline.
TEST(Flags, UsageTextIsByteExact) {
  EXPECT_EQ(vornex::usageText(kProg), kUsage);
  // The program path appears exactly as invoked.
  EXPECT_EQ(vornex::usageText("./vornex").substr(0, 19), "Usage of ./vornex:\n");
}

// One accepted command line and the value expected in every field afterwards. The row with no
// arguments sets the defaults as "", 1, 600 and 30, so the other rows also show that flags not
// given keep theirs.
struct ParsedCase {
  std::vector<std::string> args;
  std::string dir;
  std::int64_t keep, reserveMb, conns;
};

// Integers follow Go's base prefixes: 010 is octal 8, 0b101 is 5, and an underscore may separate
// digits or follow the prefix, so 0x_1_f is 31. The limits for -reserve-mb are narrower than 64
// bits: 8796093022207 is 2^43 - 1, the largest value whose product with 2^20 still fits in a
// signed 64-bit integer, and -2^43 times 2^20 is exactly INT64_MIN.
TEST(Flags, ParsedValues) {
  const std::vector<ParsedCase> cases = {
      {{}, "", 1, 600, 30},
      {{"-dir", "/c"}, "/c", 1, 600, 30},
      {{"--dir=/c"}, "/c", 1, 600, 30},
      {{"-dir=/c=d"}, "/c=d", 1, 600, 30},
      {{"-dir="}, "", 1, 600, 30},
      {{"-dir", ""}, "", 1, 600, 30},
      {{"-dir", "-keep"}, "-keep", 1, 600, 30},  // the next argument is the value, whatever it looks like
      {{"-keep", "0x10"}, "", 16, 600, 30},
      {{"-keep", "0X1f"}, "", 31, 600, 30},
      {{"-keep", "010"}, "", 8, 600, 30},
      {{"-keep", "0o17"}, "", 15, 600, 30},
      {{"-keep", "0O17"}, "", 15, 600, 30},
      {{"-keep", "0b101"}, "", 5, 600, 30},
      {{"-keep", "0B11"}, "", 3, 600, 30},
      {{"-keep", "1_0"}, "", 10, 600, 30},
      {{"-keep", "0x_1_f"}, "", 31, 600, 30},
      {{"-keep", "0_7"}, "", 7, 600, 30},
      {{"-keep", "0"}, "", 0, 600, 30},
      {{"-keep", "-0x10"}, "", -16, 600, 30},
      {{"-keep", "+5"}, "", 5, 600, 30},
      {{"-keep", "-1_000"}, "", -1000, 600, 30},
      {{"-conns", "9223372036854775807"}, "", 1, 600, INT64_MAX},
      {{"-conns", "-9223372036854775808"}, "", 1, 600, INT64_MIN},
      {{"-conns", "-0x8000000000000000"}, "", 1, 600, INT64_MIN},
      {{"-reserve-mb", "0"}, "", 1, 0, 30},
      {{"-reserve-mb=-5"}, "", 1, -5, 30},
      {{"-reserve-mb", "8796093022207"}, "", 1, 8796093022207, 30},
      {{"-reserve-mb", "-8796093022208"}, "", 1, -8796093022208, 30},
      // last value wins
      {{"-keep", "3", "--keep=4", "-dir", "/a", "-dir=/b"}, "/b", 4, 600, 30},
      // a plain argument stops parsing; the rest is ignored
      {{"file.mkv", "-dir", "/c"}, "", 1, 600, 30},
      {{"-keep", "2", "file", "-dir", "/c", "-bogus"}, "", 2, 600, 30},
      // a lone "-" stops parsing and is not consumed
      {{"-", "-dir", "/c"}, "", 1, 600, 30},
      // "--" ends parsing and is consumed
      {{"-conns", "5", "--", "-bogus", "-keep=x"}, "", 1, 600, 5},
      {{"--"}, "", 1, 600, 30},
      {{"-dir", "/c", "-keep", "7", "-reserve-mb", "0x20", "-conns", "0b1"}, "/c", 7, 32, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = parseFlags(withProg(c.args));
    // This must be an ASSERT, because std::get<Flags> below would throw on the other alternative.
    // The streamed std::get<FlagExit> is evaluated only when the assertion fails, which is when
    // that alternative is the one held.
    ASSERT_TRUE(std::holds_alternative<Flags>(r)) << std::get<FlagExit>(r).stderrText;
    const auto& f = std::get<Flags>(r);
    EXPECT_EQ(f.dir, c.dir);
    EXPECT_EQ(f.keep, c.keep);
    EXPECT_EQ(f.reserveMb, c.reserveMb);
    EXPECT_EQ(f.conns, c.conns);
  }
}

// One command line that ends in an exit instead of values. Status 0 goes with a usage request and
// 2 with an error.
struct ExitCase {
  std::vector<std::string> args;
  int status;
  std::string message;  // the line before the usage text; empty for a usage request
};

// Undefined flags and missing arguments are reported with a single dash and without any value, so
// --bogus=1 becomes -bogus, while bad syntax is echoed as typed. A help flag also ends parsing:
// the -bogus after -h is never reached, and the status stays 0.
TEST(Flags, ErrorsAndUsageRequests) {
  const std::vector<ExitCase> cases = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-help=yes"}, 0, ""},
      {{"-dir", "/c", "-h", "-bogus"}, 0, ""},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, 2, "flag provided but not defined: -bogus"},
      {{"-Keep", "1"}, 2, "flag provided but not defined: -Keep"},
      {{"-reserve_mb", "1"}, 2, "flag provided but not defined: -reserve_mb"},
      {{"---keep", "1"}, 2, "bad flag syntax: ---keep"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"--=x"}, 2, "bad flag syntax: --=x"},
      {{"-keep"}, 2, "flag needs an argument: -keep"},
      {{"-dir", "/c", "--dir"}, 2, "flag needs an argument: -dir"},
      {{"-keep", "ten"}, 2, "invalid value \"ten\" for flag -keep: parse error"},
      {{"-keep="}, 2, "invalid value \"\" for flag -keep: parse error"},
      {{"-keep", "1.5"}, 2, "invalid value \"1.5\" for flag -keep: parse error"},
      {{"-keep", " 1"}, 2, "invalid value \" 1\" for flag -keep: parse error"},
      {{"-keep", "0x"}, 2, "invalid value \"0x\" for flag -keep: parse error"},
      {{"-keep", "0x_"}, 2, "invalid value \"0x_\" for flag -keep: parse error"},
      {{"-keep", "08"}, 2, "invalid value \"08\" for flag -keep: parse error"},
      {{"-keep", "0b2"}, 2, "invalid value \"0b2\" for flag -keep: parse error"},
      {{"-keep", "_1"}, 2, "invalid value \"_1\" for flag -keep: parse error"},
      {{"-keep", "1_"}, 2, "invalid value \"1_\" for flag -keep: parse error"},
      {{"-keep", "1__0"}, 2, "invalid value \"1__0\" for flag -keep: parse error"},
      {{"-keep", "+-1"}, 2, "invalid value \"+-1\" for flag -keep: parse error"},
      {{"-keep", "-"}, 2, "invalid value \"-\" for flag -keep: parse error"},
      {{"-conns", "9223372036854775808"}, 2,
       "invalid value \"9223372036854775808\" for flag -conns: value out of range"},
      {{"-conns", "-9223372036854775809"}, 2,
       "invalid value \"-9223372036854775809\" for flag -conns: value out of range"},
      {{"-conns", "0x1_0000_0000_0000_0000"}, 2,
       "invalid value \"0x1_0000_0000_0000_0000\" for flag -conns: value out of range"},
      // Go reports the overflow as soon as it happens, before the bad digit.
      {{"-conns", "99999999999999999999x"}, 2,
       "invalid value \"99999999999999999999x\" for flag -conns: value out of range"},
      {{"-reserve-mb", "8796093022208"}, 2,
       "invalid value \"8796093022208\" for flag -reserve-mb: value out of range"},
      {{"-reserve-mb", "-8796093022209"}, 2,
       "invalid value \"-8796093022209\" for flag -reserve-mb: value out of range"},
      // the first error ends parsing
      {{"-keep", "x", "-bogus"}, 2, "invalid value \"x\" for flag -keep: parse error"},
      {{"-bogus", "-keep", "x"}, 2, "flag provided but not defined: -bogus"},
      // %q escapes
      {{"-keep", "a\"b\\c\n\t\r\a\b\f\v"}, 2,
       "invalid value \"a\\\"b\\\\c\\n\\t\\r\\a\\b\\f\\v\" for flag -keep: parse error"},
      {{"-keep", std::string("\x01\x1b\x7f\0z", 5)}, 2,
       "invalid value \"\\x01\\x1b\\x7f\\x00z\" for flag -keep: parse error"},
      {{"-keep", "\xff\xc3(\xed\xa0\x80\xe2\x82"}, 2,
       "invalid value \"\\xff\\xc3(\\xed\\xa0\\x80\\xe2\\x82\" for flag -keep: parse error"},
      {{"-keep", "d\xc3\xa9j\xc3\xa0 \xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd"}, 2,
       "invalid value \"d\xc3\xa9j\xc3\xa0 \xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\" for flag -keep: parse error"},
      {{"-keep", "\xc2\xa0\xc2\x85\xc2\xad\xee\x80\x80\xe2\x80\xa8\xf3\xa0\x80\x81\xf0\x90\x80\x8c"}, 2,
       "invalid value \"\\u00a0\\u0085\\u00ad\\ue000\\u2028\\U000e0001\\U0001000c\" for flag -keep: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = parseFlags(withProg(c.args));
    ASSERT_TRUE(std::holds_alternative<FlagExit>(r));
    const auto& e = std::get<FlagExit>(r);
    EXPECT_EQ(e.status, c.status);
    // The whole of stderrText is compared, so extra or missing output fails too. For "-keep" alone
    // it must be "flag needs an argument: -keep", a newline and the usage text; for "-h" it is the
    // usage text with nothing before it.
    EXPECT_EQ(e.stderrText, c.message.empty() ? kUsage : c.message + "\n" + kUsage);
  }
}

// Calls the quoting directly, including inputs that need no escaping: an empty string still gets
// its two quotes, and printable multi-byte characters pass through unchanged.
TEST(Flags, GoQuoteKeepsPrintableAndEscapesTheRest) {
  EXPECT_EQ(vornex::goQuote(""), "\"\"");
  EXPECT_EQ(vornex::goQuote("plain text 1-2_3"), "\"plain text 1-2_3\"");
  EXPECT_EQ(vornex::goQuote("\xe6\x97\xa5\xe6\x9c\xac"), "\"\xe6\x97\xa5\xe6\x9c\xac\"");
  // These four bytes would decode to 0x110000, one past the last code point, so each byte is
  // escaped on its own.
  EXPECT_EQ(vornex::goQuote("\xf4\x90\x80\x80"), "\"\\xf4\\x90\\x80\\x80\"");  // beyond U+10FFFF
  // Decoded loosely, this pair would give U+0000 in two bytes where one is enough. UTF-8 forbids
  // that, so the original bytes are shown and not \x00.
  EXPECT_EQ(vornex::goQuote("\xc0\x80"), "\"\\xc0\\x80\"");  // overlong
}

}  // namespace
