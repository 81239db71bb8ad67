/*
 * Pins the reading and writing of percent-encoded text. parseQuery splits at "&", then at the
 * first "=", and decodes name and value afterwards; a piece that cannot be read is dropped without
 * failing the rest. percentDecode reports a bad escape to its caller, and percentEncode is its
 * inverse.
 */
#include "p2p/http/query.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using p2p::http::parseQuery;

struct QueryCase {
  std::string raw;
  std::string name;
  std::vector<std::string> want;  // every value of name, in order
};

TEST(Query, ReadsFormEncodedPieces) {
  // Names are decoded too, so "a+b=1" is found under "a b". A value may hold a NUL, which is why
  // that row builds its string by length.
  const std::vector<QueryCase> cases = {
      {"ih=abc&tr=x&tr=y", "ih", {"abc"}},
      {"ih=abc&tr=x&tr=y", "tr", {"x", "y"}},
      {"ih=1&ih=2", "ih", {"1", "2"}},
      // Pieces holding ";" are refused whole, and nothing is split at ";".
      {"a=1;b=2&c=3", "a", {}},
      {"a=1;b=2&c=3", "b", {}},
      {"a=1;b=2&c=3", "c", {"3"}},
      {"&&a=1&", "a", {"1"}},
      {"a", "a", {""}},
      {"a=", "a", {""}},
      {"=v", "", {"v"}},
      {"a=b=c", "a", {"b=c"}},
      {"a=%41%42", "a", {"AB"}},
      {"a=%e9", "a", {"\xE9"}},
      {"a=x+y", "a", {"x y"}},
      {"a+b=1", "a b", {"1"}},
      {"a=%2B", "a", {"+"}},
      {"a=%00", "a", {std::string(1, '\0')}},
      // A bad escape drops its piece only.
      {"a=%2", "a", {}},
      {"a=%", "a", {}},
      {"a=%zz&a=2", "a", {"2"}},
      {"a%=1&b=2", "a%", {}},
      {"a%=1&b=2", "b", {"2"}},
      {"a=%g1", "a", {}},
      // Names are case-sensitive.
      {"A=1&a=2", "a", {"2"}},
      {"A=1&a=2", "A", {"1"}},
      {"", "a", {}},
      {"tr=udp%3A%2F%2Fh%3A1%2Fannounce", "tr", {"udp://h:1/announce"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("raw=" + c.raw + " name=" + c.name);
    auto q = parseQuery(c.raw);
    EXPECT_EQ(q.all(c.name), c.want);
    // get() returns the first value, or "" if there is none, so "a=" and a missing name look the
    // same here; all() tells them apart.
    EXPECT_EQ(q.get(c.name), c.want.empty() ? "" : c.want.front());
  }
}

TEST(Query, PercentDecodeReportsBadEscapes) {
  struct Case {
    std::string in;
    bool plus;
    bool ok;
    std::string out;
  };
  // The flag decides whether "+" means a space, as in form data, or stays a plus.
  const std::vector<Case> cases = {
      {"a+b", true, true, "a b"},  {"a+b", false, true, "a+b"}, {"%7e%7E", true, true, "~~"},
      {"%", false, false, ""},     {"%4", false, false, ""},    {"%4x", false, false, ""},
      {"", true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    EXPECT_EQ(p2p::http::percentDecode(c.in, out, c.plus), c.ok);
    // After a failure the output is not checked, so its content is no promise to callers.
    if (c.ok) {
      EXPECT_EQ(out, c.out);
    }
  }
}

}  // namespace

TEST(PercentEncode, KeepsLettersDigitsAndTheGivenBytesOnly) {
  using p2p::http::percentEncode;
  // The length of 11 is given because the literal holds a NUL, which would otherwise end the text
  // before "%".
  EXPECT_EQ(percentEncode(std::string_view("a Z/9\"\n\xc3\xa9\0%", 11), "/"), "a%20Z/9%22%0A%C3%A9%00%25");
  EXPECT_EQ(percentEncode("-._~!", "-._~"), "-._~%21");
  // NUL stays escaped even when the kept set would match it.
  EXPECT_EQ(percentEncode(std::string_view("\0", 1), std::string_view("\0", 1)), "%00");
  std::string round;
  // The empty kept set escapes "=", ":", "/" and the space as well, so the text can travel as a
  // single query value.
  EXPECT_TRUE(p2p::http::percentDecode(percentEncode("tr=udp://x:1/a b", ""), round, false));
  EXPECT_EQ(round, "tr=udp://x:1/a b");
}
