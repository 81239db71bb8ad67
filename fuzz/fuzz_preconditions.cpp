/*
 * Takes a flag byte and two header values from the input and holds the precondition check to the
 * outcomes that follow when a file has no entity tag.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "p2p/http/preconditions.hpp"

// Input: flag byte, then If-Match, a NUL, If-None-Match.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool getOrHead = data[0] & 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  auto nul = rest.find('\0');
  // Without a NUL, nul is npos and the whole rest becomes If-Match, leaving If-None-Match empty.
  std::string_view ifMatch = rest.substr(0, nul);
  std::string_view ifNoneMatch = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);

  using p2p::http::Precondition;
  auto p = p2p::http::checkPreconditions(ifMatch, ifNoneMatch, getOrHead);
  if (ifMatch.empty() && ifNoneMatch.empty()) FUZZ_CHECK(p == Precondition::proceed);
  if (!getOrHead) FUZZ_CHECK(p != Precondition::notModified);
  // Without a "*" nothing can match a representation that has no entity tag.
  if (ifNoneMatch.find('*') == std::string_view::npos) FUZZ_CHECK(p != Precondition::notModified);
  if (!ifMatch.empty() && ifMatch.find('*') == std::string_view::npos) FUZZ_CHECK(p == Precondition::failed);
  // The If-Match text serves again as an If-Range value: a non-empty one must drop the range, but
  // only for GET or HEAD.
  FUZZ_CHECK(p2p::http::ifRangeDropsRange(ifMatch, getOrHead) == (getOrHead && !ifMatch.empty()));
  return 0;
}
