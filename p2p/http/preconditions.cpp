#include "p2p/http/preconditions.hpp"

#include "p2p/http/text.hpp"

namespace p2p::http {

namespace {

// Reads one entity tag (strong or weak) from the front of s. Returns false
// when s does not start with one; rest is what follows the closing quote.
bool scanETag(std::string_view s, std::string_view& rest) {
  s = trimSpace(s);
  std::size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return false;
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') {
      rest = s.substr(i + 1);
      return true;
    }
    return false;
  }
  return false;
}

// Walks a list of entity tags. The representation has no entity tag, so a
// listed tag never matches: only "*" does. A malformed entry ends the walk.
// Returns whether "*" was reached.
bool listReachesStar(std::string_view list) {
  for (;;) {
    list = trimSpace(list);
    if (list.empty()) return false;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return true;
    std::string_view rest;
    if (!scanETag(list, rest)) return false;
    list = rest;
  }
}

}  // namespace

Precondition checkPreconditions(std::string_view ifMatch, std::string_view ifNoneMatch, bool isGetOrHead) {
  if (!ifMatch.empty() && !listReachesStar(ifMatch)) return Precondition::failed;
  if (!ifNoneMatch.empty() && listReachesStar(ifNoneMatch))
    return isGetOrHead ? Precondition::notModified : Precondition::failed;
  return Precondition::proceed;
}

bool ifRangeDropsRange(std::string_view ifRange, bool isGetOrHead) {
  // Without a validator an If-Range condition can never hold.
  return isGetOrHead && !ifRange.empty();
}

}  // namespace p2p::http
