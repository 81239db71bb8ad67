/*
 * Runs a table of Range header strings and file sizes through parseRange and compares the kind and
 * spans that come back, then checks how a ByteRange writes itself as a Content-Range value.
 * Headers name the first and last byte, both inclusive, while spans hold a start and a length, so
 * bytes=0-499 is expected as {0, 500}. The rows pin down trimming, clipping to the file, dropping
 * ranges outside it, and telling malformed input from input that merely misses.
 */
#include "p2p/http/range.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using p2p::http::ByteRange;
using p2p::http::parseRange;
using p2p::http::RangeResult;
using Kind = RangeResult::Kind;
using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;  // start, length

// The spans are compared whatever the kind, so a row expecting whole, invalid or noOverlap also
// demands that no ranges come back.
struct RangeCase {
  std::string header;
  std::int64_t size;
  Kind kind;
  Spans spans;
};

// Comparing names instead of enum values makes a failed check print a readable word. With no
// default label, a compiler that warns about unhandled enumerators can point here when Kind gains
// one.
std::string kindName(Kind k) {
  switch (k) {
    case Kind::whole: return "whole";
    case Kind::ranges: return "ranges";
    case Kind::invalid: return "invalid";
    case Kind::noOverlap: return "noOverlap";
  }
  return "?";
}

TEST(Range, Table) {
  // At this size two open ranges ask for kMax + (kMax - 1) bytes, which does not fit in a signed
  // 64-bit sum, yet the last row still expects whole.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // A suffix counts back from the end: -500 of 1234 starts at 1234 - 500 = 734, and -5000 is
  // clipped to start at 0. The switch to whole depends on the summed lengths: 0-700 and 600-1233
  // make 701 + 634 = 1335, more than 1234, while 0-616 and 617-1233 make exactly 1234 and stay two
  // ranges.
  const std::vector<RangeCase> cases = {
      // No header, or nothing asked for.
      {"", 1234, Kind::whole, {}},
      {"bytes=", 1234, Kind::whole, {}},
      {"bytes=,", 1234, Kind::whole, {}},
      {"bytes= , \t,", 1234, Kind::whole, {}},
      // One range.
      {"bytes=0-", 1234, Kind::ranges, {{0, 1234}}},
      {"bytes=0-499", 1234, Kind::ranges, {{0, 500}}},
      {"bytes=-500", 1234, Kind::ranges, {{734, 500}}},
      {"bytes=0-0", 1234, Kind::ranges, {{0, 1}}},
      {"bytes=1233-", 1234, Kind::ranges, {{1233, 1}}},
      {"bytes=1000-99999", 1234, Kind::ranges, {{1000, 234}}},
      {"bytes=0-1234", 1234, Kind::ranges, {{0, 1234}}},
      {"bytes=1000-1233", 1234, Kind::ranges, {{1000, 234}}},
      {"bytes=1233-1234", 1234, Kind::ranges, {{1233, 1}}},
      {"bytes=-5000", 1234, Kind::ranges, {{0, 1234}}},
      {"bytes=-1234", 1234, Kind::ranges, {{0, 1234}}},
      {"bytes=+5-10", 1234, Kind::ranges, {{5, 6}}},
      {"bytes=-+5", 1234, Kind::ranges, {{1229, 5}}},
      {"bytes= 0 - 9 ", 1234, Kind::ranges, {{0, 10}}},
      {"bytes=\t\r\n10-19\n", 1234, Kind::ranges, {{10, 10}}},
      // Several ranges, in the order asked, overlaps left alone.
      {"bytes=0-9,20-29", 1234, Kind::ranges, {{0, 10}, {20, 10}}},
      {"bytes=20-29, 0-9", 1234, Kind::ranges, {{20, 10}, {0, 10}}},
      {"bytes=0-1,1-2", 1234, Kind::ranges, {{0, 2}, {1, 2}}},
      {"bytes=0-9,,20-29,", 1234, Kind::ranges, {{0, 10}, {20, 10}}},
      {"bytes=0-616,617-1233", 1234, Kind::ranges, {{0, 617}, {617, 617}}},
      {"bytes=1234-,0-0", 1234, Kind::ranges, {{0, 1}}},
      {"bytes=-0,0-0", 1234, Kind::ranges, {{0, 1}}},
      // More bytes than the file: the whole file once.
      {"bytes=0-,0-", 1234, Kind::whole, {}},
      {"bytes=0-700,600-1233", 1234, Kind::whole, {}},
      {"bytes=-1000,-1000", 1234, Kind::whole, {}},
      // Nothing left to serve.
      {"bytes=5000-", 1234, Kind::noOverlap, {}},
      {"bytes=1234-", 1234, Kind::noOverlap, {}},
      {"bytes=1234-,2000-3000", 1234, Kind::noOverlap, {}},
      {"bytes=-0", 1234, Kind::noOverlap, {}},
      // Malformed.
      {"items=0-5", 1234, Kind::invalid, {}},
      {"Bytes=0-5", 1234, Kind::invalid, {}},
      {"bytes =0-5", 1234, Kind::invalid, {}},
      {" bytes=0-5", 1234, Kind::invalid, {}},
      {"bytes=5", 1234, Kind::invalid, {}},
      {"bytes=0-9,5", 1234, Kind::invalid, {}},
      {"bytes=10-5", 1234, Kind::invalid, {}},
      {"bytes=-", 1234, Kind::invalid, {}},
      {"bytes=--5", 1234, Kind::invalid, {}},
      {"bytes=-1-5", 1234, Kind::invalid, {}},
      {"bytes=-5-", 1234, Kind::invalid, {}},
      {"bytes=abc-", 1234, Kind::invalid, {}},
      {"bytes=0-abc", 1234, Kind::invalid, {}},
      {"bytes=-abc", 1234, Kind::invalid, {}},
      {"bytes=1.5-2", 1234, Kind::invalid, {}},
      {"bytes=-1-", 1234, Kind::invalid, {}},
      {"bytes=0 1-2", 1234, Kind::invalid, {}},
      // An invalid item wins even after a dropped one.
      {"bytes=5000-,x", 1234, Kind::invalid, {}},
      // Overflow is malformed, never wrapped.
      {"bytes=99999999999999999999-", 1234, Kind::invalid, {}},
      {"bytes=0-99999999999999999999", 1234, Kind::invalid, {}},
      {"bytes=-99999999999999999999", 1234, Kind::invalid, {}},
      {"bytes=9223372036854775807-", 1234, Kind::noOverlap, {}},
      {"bytes=0-9223372036854775807", 1234, Kind::ranges, {{0, 1234}}},
      // An empty file: never 416 for a well-formed header.
      {"bytes=0-", 0, Kind::whole, {}},
      {"bytes=-5", 0, Kind::whole, {}},
      {"bytes=-0", 0, Kind::whole, {}},
      {"bytes=0-0,1-1", 0, Kind::whole, {}},
      {"bytes=5", 0, Kind::invalid, {}},
      {"items=0-", 0, Kind::invalid, {}},
      // Huge files.
      {"bytes=0-", kMax, Kind::ranges, {{0, kMax}}},
      {"bytes=-1", kMax, Kind::ranges, {{kMax - 1, 1}}},
      {"bytes=0-,1-", kMax, Kind::whole, {}},
  };
  for (const auto& c : cases) {
    // The size is part of the trace because the same header appears with several sizes.
    SCOPED_TRACE("\"" + c.header + "\" size " + std::to_string(c.size));
    auto r = parseRange(c.header, c.size);
    EXPECT_EQ(kindName(r.kind), kindName(c.kind));
    Spans got;
    // Pairs already compare and print, so the check needs only two fields of ByteRange.
    for (const auto& br : r.ranges) got.emplace_back(br.start, br.length);
    EXPECT_EQ(got, c.spans);
  }
}

// The last position is start + length - 1, so 734 + 500 - 1 = 1233, and a single byte repeats its
// position, as in 7-7.
TEST(Range, ContentRangeHeader) {
  // The outer parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // inside the braces.
  EXPECT_EQ((ByteRange{0, 500}).contentRange(1234), "bytes 0-499/1234");
  EXPECT_EQ((ByteRange{734, 500}).contentRange(1234), "bytes 734-1233/1234");
  EXPECT_EQ((ByteRange{7, 1}).contentRange(8), "bytes 7-7/8");
}

}  // namespace
