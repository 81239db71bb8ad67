#pragma once
// The "Range" header of a request for a representation of a known size.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace p2p::http {

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  // "bytes START-END/SIZE"
  std::string contentRange(std::int64_t size) const;
};

struct RangeResult {
  // Scoped, since the kind "ranges" and the member "ranges" share a name.
  enum class Kind {
    whole,      // serve everything with 200 (no header, ignored header, all items empty)
    ranges,     // serve `ranges` with 206
    invalid,    // 416 "invalid range"
    noOverlap,  // 416 "invalid range: failed to overlap", Content-Range "bytes */SIZE"
  };
  static constexpr Kind whole = Kind::whole;
  static constexpr Kind invalid = Kind::invalid;
  static constexpr Kind noOverlap = Kind::noOverlap;
  Kind kind = Kind::whole;
  std::vector<ByteRange> ranges;
};

// header is the raw value (the caller passes "" when the header is absent).
RangeResult parseRange(std::string_view header, std::int64_t size);

}  // namespace p2p::http
