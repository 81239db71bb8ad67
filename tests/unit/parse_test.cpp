/*
 * Pins how request text becomes values and how a torrent's state becomes text: info hashes, file
 * indexes, tracker lists, origins and the JSON status body. The parsers refuse in different ways:
 * parseInfoHash returns an error with a message, parseInfoHashStrict an empty optional, parseIndex
 * returns -1, and filterTrackers leaves the entry out. Where a test runs a table, SCOPED_TRACE
 * names the row that failed.
 */
#include "p2p/parse.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using namespace p2p;

const std::string kHex = "0123456789abcdef0123456789abcdef01234567";

// Swaps one byte and keeps the length at 40, so the input passes the length check and reaches the
// digit check. pos must be below 40. A NUL works too, since a std::string carries its own length.
std::string withByteAt(std::size_t pos, char b) {
  std::string s = kHex;
  s[pos] = b;
  return s;
}

TEST(InfoHash, DecodesEitherCase) {
  auto lower = parseInfoHash(kHex);
  ASSERT_FALSE(lower.err) << lower.err.message();
  EXPECT_EQ(lower.value.hex(), kHex);
  // Two digits make a byte, high digit first: "01" at the front gives 0x01 and "67" at the end
  // gives 0x67 in the last of 20 bytes.
  EXPECT_EQ(lower.value.bytes[0], 0x01);
  EXPECT_EQ(lower.value.bytes[19], 0x67);

  std::string upper = kHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto up = parseInfoHash(upper);
  ASSERT_FALSE(up.err);
  EXPECT_EQ(up.value, lower.value);
  ASSERT_TRUE(parseInfoHashStrict(upper).has_value());
  EXPECT_EQ(*parseInfoHashStrict(upper), lower.value);
}

TEST(InfoHash, RefusesWithTheRightMessage) {
  struct Case {
    std::string raw, msg;
  };
  // Length is judged before digits, so a wrong length gives the plain message whatever the digits
  // are. A bad byte is lowered, then reported as the code point of the same number: 0xE9 becomes
  // U+00E9 and is shown in UTF-8 as C3 A9. Bytes with no visible form, such as 0x01, 0x7F, 0xA0
  // and 0xAD, get the number alone, while a space is still quoted.
  const std::vector<Case> cases = {
      {"", "bad info hash"},
      {kHex.substr(0, 39), "bad info hash"},
      {kHex + "0", "bad info hash"},
      {kHex + kHex.substr(0, 24), "bad info hash"},  // a 64-digit v2 hash
      {withByteAt(6, 'g'), "hex: invalid byte: U+0067 'g'"},
      {withByteAt(6, 'G'), "hex: invalid byte: U+0067 'g'"},  // lowered first
      {withByteAt(0, 'z'), "hex: invalid byte: U+007A 'z'"},
      {withByteAt(39, ' '), "hex: invalid byte: U+0020 ' '"},
      {withByteAt(5, '\xE9'), "hex: invalid byte: U+00E9 '\xC3\xA9'"},
      {withByteAt(5, '\x01'), "hex: invalid byte: U+0001"},
      {withByteAt(5, '\x7F'), "hex: invalid byte: U+007F"},
      {withByteAt(5, '\xA0'), "hex: invalid byte: U+00A0"},
      {withByteAt(5, '\xAD'), "hex: invalid byte: U+00AD"},
      {withByteAt(5, '\xFF'), "hex: invalid byte: U+00FF '\xC3\xBF'"},
      {withByteAt(5, '\0'), "hex: invalid byte: U+0000"},
      // The first bad byte from the left is named.
      {withByteAt(9, 'x').replace(3, 1, "q"), "hex: invalid byte: U+0071 'q'"},
      // 40 bytes holding a two-byte UTF-8 letter: its lead byte is named.
      {kHex.substr(0, 38) + "\xC3\xA9", "hex: invalid byte: U+00C3 '\xC3\x83'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto r = parseInfoHash(c.raw);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.message(), c.msg);
    // The strict form must refuse the same inputs, or the two entry points would disagree on what
    // a hash is.
    EXPECT_FALSE(parseInfoHashStrict(c.raw).has_value());
  }
}

TEST(Index, ReadsSignedDecimalOrMinusOne) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // The whole text must be an optional sign and ASCII digits; a space or a trailing letter spoils
  // it. Overflow also gives -1 instead of wrapping or clamping. The lowest value is still
  // accepted, though its magnitude is one more than kMax, so reading the digits as a positive
  // int64 and negating afterwards would fail on it.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"0", 0},
      {"2", 2},
      {"99", 99},
      {"007", 7},
      {"-0", 0},
      {"+0", 0},
      {"+3", 3},
      {"-5", -5},
      {"abc", -1},
      {"1.5", -1},
      {" 1", -1},
      {"1 ", -1},
      {"", -1},
      {"+", -1},
      {"-", -1},
      {"--1", -1},
      {"0x1", -1},
      {"1_000", -1},
      {"\xD9\xA3", -1},  // a non-ASCII digit
      {"9223372036854775807", kMax},
      {"9223372036854775808", -1},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", -1},
      {"99999999999999999999999", -1},
  };
  for (const auto& [raw, want] : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(parseIndex(raw), want);
  }
}

TEST(Trackers, KeepsOnlyExactSchemesInOrder) {
  const std::vector<std::string> in = {
      "udp://tracker.example:1337/announce",
      "wss://tracker.example",
      "UDP://tracker.example:1/announce",
      "https://tracker.example/announce",
      "udp://tracker.example:1337/announce",
      " http://tracker.example",
      "http://tracker.example/announce",
      "http:/tracker.example",
      "httpx://tracker.example",
      "",
  };
  const std::vector<std::string> want = {
      "udp://tracker.example:1337/announce",
      "https://tracker.example/announce",
      "udp://tracker.example:1337/announce",
      "http://tracker.example/announce",
  };
  EXPECT_EQ(filterTrackers(in), want);
  EXPECT_TRUE(filterTrackers({}).empty());
}

TEST(Origin, AllowList) {
  const std::string host = "example.com";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://example.com", true},
      {"https://example.com:443", false},
      {"https://example.com/", false},
      {"http://example.com", false},
      {"HTTPS://EXAMPLE.COM", false},
      {"https://Example.com", false},
      {" https://example.com", false},
      {"https://example.com ", false},
      {"https://www.example.com", true},
      {"http://www.example.com", true},  // the suffix alone decides
      {"https://a.b.example.com", true},
      {".example.com", true},
      {"https://www.example.com:8443", false},
      {"https://evilexample.com", false},
      {"https://example.com.evil.net", false},
      {"https://www.example.com/", false},
      {"http://localhost", true},
      {"http://localhost:3000", true},
      {"http://localhost:1", true},
      {"http://localhost:", false},
      {"http://localhost:abc", false},
      {"http://localhost:80a", false},
      {"http://localhost:80/", false},
      {"http://localhost.evil.net", false},
      {"http://localhostx", false},
      {"http://LOCALHOST", false},
      {"https://localhost", false},
      {"https://localhost:3000", false},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.10", false},
      {"http://127.0.0.1.example", false},
      {"http://[::1]:3000", false},
      {"", false},
      {"null", false},
  };
  for (const auto& [origin, want] : cases) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(originAllowed(origin, host), want);
  }
}

TEST(Origin, EmptyHostTrustsOnlyLocalDevelopment) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://", false}, {"x.", false}, {".", false}, {"https://anything.", false},
      {"", false},         {"http://localhost:5173", true}, {"http://127.0.0.1", true},
  };
  for (const auto& [origin, want] : cases) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(originAllowed(origin, ""), want);
  }
}

TEST(StatusBody, ExactBytes) {
  struct Case {
    bool known, info;
    TorrentCounters c;
    std::string want;
  };
  // The bytes are compared whole, so key order, spacing and the final newline are part of the
  // contract. The counters are given as peers, seeds, read but written in alphabetical order. An
  // unknown torrent reports nothing else, even with info set and counters filled. 9007199254740993
  // is 2^53 + 1, which a double cannot hold, so the count must be written as an integer.
  const std::vector<Case> cases = {
      {false, true, {5, 6, 7}, "{\"known\":false}\n"},
      {true, true, {12, 3, 1048576}, "{\"info\":true,\"known\":true,\"peers\":12,\"read\":1048576,\"seeds\":3}\n"},
      {true, false, {0, 0, 0}, "{\"info\":false,\"known\":true,\"peers\":0,\"read\":0,\"seeds\":0}\n"},
      {true, true, {1, 0, 9007199254740993}, "{\"info\":true,\"known\":true,\"peers\":1,\"read\":9007199254740993,\"seeds\":0}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(statusBody(c.known, c.info, c.c), c.want);
  }
  EXPECT_EQ(statusBody(false, false, {}).size(), 16u);
}

}  // namespace
