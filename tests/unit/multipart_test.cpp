/*
 * Checks a multipart/byteranges body against the layout that describes it: the header before each
 * range, the closing line and the announced length. The tests rebuild the body from the layout's
 * own pieces and compare its size with contentLength(), because a Content-Length that differs from
 * the bytes sent breaks the framing of an HTTP response. Generated boundaries are checked for
 * shape and for repeats.
 */
#include "p2p/http/multipart.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>

namespace {

using p2p::http::ByteRange;
using p2p::http::MultipartLayout;

// Header and data alternate in the order the ranges are listed, and the closing line comes once at
// the end. A range is a start and a length, so {10, 2} takes bytes 10 and 11.
std::string assemble(const MultipartLayout& m, const std::string& file) {
  std::string body;
  for (std::size_t i = 0; i < m.ranges().size(); ++i) {
    body += m.partHeader(i);
    body += file.substr(static_cast<std::size_t>(m.ranges()[i].start), static_cast<std::size_t>(m.ranges()[i].length));
  }
  return body + m.closing();
}

TEST(Multipart, TwoPartBodyExactBytes) {
  const std::string file = "0123456789abcdefghij";  // 20 bytes
  MultipartLayout m("b0und", "text/plain; charset=utf-8", 20, {{0, 3}, {10, 2}});
  EXPECT_EQ(m.contentType(), "multipart/byteranges; boundary=b0und");
  const std::string want =
      "--b0und\r\n"
      "Content-Range: bytes 0-2/20\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "\r\n"
      "012"
      "\r\n--b0und\r\n"
      "Content-Range: bytes 10-11/20\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n"
      "\r\n"
      "ab"
      "\r\n--b0und--\r\n";
  const std::string body = assemble(m, file);
  EXPECT_EQ(body, want);
  EXPECT_EQ(m.contentLength(), static_cast<std::int64_t>(body.size()));
}

TEST(Multipart, LengthMatchesBodyForManyParts) {
  std::string file(1234, 'x');
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i % 26);
  // The ranges are out of order, {5, 1} lies inside {0, 10}, and the positions differ in digit
  // count, so no fixed header size gives the right length.
  MultipartLayout m(p2p::http::randomBoundary(), "video/mp4", 1234, {{0, 10}, {20, 10}, {1000, 234}, {5, 1}});
  const std::string body = assemble(m, file);
  EXPECT_EQ(m.contentLength(), static_cast<std::int64_t>(body.size()));
  EXPECT_NE(body.find("Content-Range: bytes 1000-1233/1234\r\n"), std::string::npos);
}

TEST(Multipart, LengthThatCannotBeRepresented) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Both ranges fit in the file, but their part headers push the body past
  // what a Content-Length can say.
  MultipartLayout tooLong("b", "video/mp4", kMax, {{0, kMax - 6}, {kMax - 1, 1}});
  EXPECT_EQ(tooLong.contentLength(), -1);
  MultipartLayout fits("b", "video/mp4", kMax, {{0, 10}, {kMax - 1, 1}});
  EXPECT_GT(fits.contentLength(), 11);
}

TEST(Multipart, BoundaryIsSixtyLowerHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto b = p2p::http::randomBoundary();
    ASSERT_EQ(b.size(), 60u);
    EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos) << b;
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
