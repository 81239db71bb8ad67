#pragma once
// Conditional request headers for a representation without validators.
#include <string_view>

namespace p2p::http {

enum class Precondition {
  proceed,      // go on and serve
  notModified,  // 304
  failed,       // 412
};

// ifMatch / ifNoneMatch: the first value of each header, "" when absent.
// isGetOrHead: the method is exactly GET or HEAD.
Precondition checkPreconditions(std::string_view ifMatch, std::string_view ifNoneMatch, bool isGetOrHead);

// True when the Range header must be ignored because of If-Range
// (any non-empty If-Range on GET or HEAD; never matches without validators).
bool ifRangeDropsRange(std::string_view ifRange, bool isGetOrHead);

}  // namespace p2p::http
