#include "p2p/http/range.hpp"

#include <limits>

#include "p2p/http/text.hpp"

namespace p2p::http {

namespace {

bool parseInt64(std::string_view s, std::int64_t& out) {
  auto v = parseDecimal(s);
  if (v) out = *v;
  return v.has_value();
}

RangeResult invalidRange() { return RangeResult{RangeResult::invalid, {}}; }

}  // namespace

std::string ByteRange::contentRange(std::int64_t size) const {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
}

RangeResult parseRange(std::string_view header, std::int64_t size) {
  if (header.empty()) return {};
  constexpr std::string_view unit = "bytes=";
  if (header.substr(0, unit.size()) != unit) return invalidRange();
  std::string_view rest = header.substr(unit.size());

  RangeResult res;
  bool noOverlap = false;
  for (;;) {
    std::string_view item;
    auto comma = rest.find(',');
    item = trimSpace(rest.substr(0, comma));
    const bool last = comma == std::string_view::npos;
    if (!last) rest.remove_prefix(comma + 1);

    if (!item.empty()) {
      auto dash = item.find('-');
      if (dash == std::string_view::npos) return invalidRange();
      std::string_view first = trimSpace(item.substr(0, dash));
      std::string_view second = trimSpace(item.substr(dash + 1));
      ByteRange r;
      bool keep = true;
      if (first.empty()) {
        // "-N": the last N bytes.
        std::int64_t count = 0;
        if (second.empty() || second[0] == '-') return invalidRange();
        if (!parseInt64(second, count) || count < 0) return invalidRange();
        if (count > size) count = size;
        // A suffix of no bytes selects nothing; serving it as an empty 206
        // would be a range that cannot be expressed as "bytes S-E/SIZE".
        if (count == 0) {
          noOverlap = true;
          keep = false;
        } else {
          r.start = size - count;
          r.length = count;
        }
      } else {
        std::int64_t start = 0;
        if (!parseInt64(first, start) || start < 0) return invalidRange();
        if (start >= size) {
          noOverlap = true;
          keep = false;
        } else {
          r.start = start;
          if (second.empty()) {
            r.length = size - start;
          } else {
            std::int64_t end = 0;
            if (!parseInt64(second, end) || end < start) return invalidRange();
            if (end >= size) end = size - 1;
            r.length = end - start + 1;
          }
        }
      }
      if (keep) res.ranges.push_back(r);
    }
    if (last) break;
  }

  if (noOverlap && res.ranges.empty()) {
    // An empty file gets a 200 rather than a 416: some clients send a Range
    // with every request.
    if (size == 0) return {};
    return RangeResult{RangeResult::noOverlap, {}};
  }
  if (res.ranges.empty()) return {};
  // Asking for more bytes than the file has (e.g. "0-,0-") is answered with
  // the file once. Each length is at most size, so stop before overflowing.
  std::int64_t sum = 0;
  for (const auto& r : res.ranges) {
    if (r.length > size - sum) return {};
    sum += r.length;
  }
  res.kind = RangeResult::Kind::ranges;
  return res;
}

}  // namespace p2p::http
