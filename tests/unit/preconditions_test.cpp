/*
 * Pins how conditional request headers are answered for a resource that has no entity tag. No tag
 * a client sends can match, so in If-Match and If-None-Match only "*" has an effect, and the tests
 * mostly settle whether the reader gets as far as a "*". An empty string means the header is
 * absent.
 */
#include "p2p/http/preconditions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using p2p::http::checkPreconditions;
using p2p::http::ifRangeDropsRange;
using p2p::http::Precondition;

// Gives the result as a word, so a failed comparison prints "notModified" and not a bare value.
std::string name(Precondition p) {
  switch (p) {
    case Precondition::proceed: return "proceed";
    case Precondition::notModified: return "notModified";
    case Precondition::failed: return "failed";
  }
  return "?";
}

TEST(Preconditions, WithoutEntityTag) {
  struct Case {
    std::string ifMatch, ifNoneMatch;
    bool getOrHead;
    Precondition want;
  };
  // Both lists are read from the left. Commas and blanks are skipped, well-formed tags are passed
  // over, even with no comma between them, and the first malformed entry ends the reading. A "*"
  // behind it is never seen: "garbage, *" fails If-Match, while "bad, *" lets If-None-Match
  // proceed. A space inside the quotes makes a tag malformed, but bytes above 0x7F are allowed.
  const std::vector<Case> cases = {
      {"", "", true, Precondition::proceed},
      {"", "", false, Precondition::proceed},
      // If-Match: only "*" lets the request through.
      {"*", "", true, Precondition::proceed},
      {"*", "", false, Precondition::proceed},
      {"\"x\"", "", true, Precondition::failed},
      {"W/\"x\"", "", true, Precondition::failed},
      {"\"a\", \"b\"", "", true, Precondition::failed},
      {" , \"a\", *", "", true, Precondition::proceed},
      {"\"a\" *", "", true, Precondition::proceed},
      {"garbage", "", true, Precondition::failed},
      {"garbage, *", "", true, Precondition::failed},  // a malformed entry ends the reading
      {"\"unterminated", "", true, Precondition::failed},
      {",,,", "", true, Precondition::failed},
      // If-None-Match: "*" is 304 for GET/HEAD, 412 otherwise.
      {"", "*", true, Precondition::notModified},
      {"", "*", false, Precondition::failed},
      {"", "\"x\"", true, Precondition::proceed},
      {"", "\"x\"", false, Precondition::proceed},
      {"", "W/\"x\", *", true, Precondition::notModified},
      {"", "\"a\"\"b\", *", true, Precondition::notModified},
      {"", "bad, *", true, Precondition::proceed},
      {"", "\"sp ace\", *", true, Precondition::proceed},
      {"", "\"unterminated, *", true, Precondition::proceed},
      {"", "W/x, *", true, Precondition::proceed},
      {"", ",,,", true, Precondition::proceed},
      {"", "\"\xC3\xA9\", *", true, Precondition::notModified},
      // If-Match is decided first.
      {"\"x\"", "*", true, Precondition::failed},
      {"*", "*", true, Precondition::notModified},
      {"*", "*", false, Precondition::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("If-Match=[" + c.ifMatch + "] If-None-Match=[" + c.ifNoneMatch + "] getOrHead=" +
                 std::to_string(c.getOrHead));
    EXPECT_EQ(name(checkPreconditions(c.ifMatch, c.ifNoneMatch, c.getOrHead)), name(c.want));
  }
}

TEST(Preconditions, IfRangeNeverHoldsOnGetOrHead) {
  struct Case {
    std::string ifRange;
    bool getOrHead, drops;
  };
  // With no entity tag to compare, a tag, a date and plain garbage all count as a mismatch, so the
  // Range header is ignored. For other methods, or with no If-Range, nothing is dropped.
  const std::vector<Case> cases = {
      {"\"x\"", true, true},
      {"W/\"x\"", true, true},
      {"Wed, 21 Oct 2015 07:28:00 GMT", true, true},
      {"garbage", true, true},
      {"", true, false},
      {"\"x\"", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ifRange + (c.getOrHead ? " GET" : " POST"));
    EXPECT_EQ(ifRangeDropsRange(c.ifRange, c.getOrHead), c.drops);
  }
}

}  // namespace
