#pragma once
// Reading the few boxes of fragmented MP4 that tests check: each track's
// timescale in an init segment, each fragment's decode time in a media one.
#include <cstdint>
#include <string_view>
#include <vector>

namespace vtest::fmp4 {

inline std::uint64_t be(std::string_view s, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

// Calls f(type, body) for each box in s, descending into the containers that
// lead to mdhd, tfhd and tfdt.
template <class F>
void walk(std::string_view s, F&& f) {
  std::size_t at = 0;
  while (at + 8 <= s.size()) {
    std::uint64_t size = be(s, at, 4);
    std::size_t head = 8;
    if (size == 1 && at + 16 <= s.size()) {
      size = be(s, at + 8, 8);
      head = 16;
    } else if (size == 0) {
      size = s.size() - at;
    }
    if (size < head || at + size > s.size()) return;
    std::string_view type = s.substr(at + 4, 4);
    std::string_view body = s.substr(at + head, size - head);
    f(type, body);
    if (type == "moov" || type == "trak" || type == "mdia" || type == "moof" || type == "traf") walk(body, f);
    at += size;
  }
}

// The timescale of each track, in the order of the init segment's traks.
inline std::vector<std::uint32_t> timescales(std::string_view init) {
  std::vector<std::uint32_t> out;
  walk(init, [&](std::string_view type, std::string_view b) {
    if (type != "mdhd" || b.size() < 24) return;
    out.push_back(static_cast<std::uint32_t>(b[0] == 1 ? be(b, 20, 4) : be(b, 12, 4)));
  });
  return out;
}

// Each fragment's base media decode time, in the order of the trafs.
inline std::vector<std::uint64_t> decodeTimes(std::string_view seg) {
  std::vector<std::uint64_t> out;
  walk(seg, [&](std::string_view type, std::string_view b) {
    if (type != "tfdt" || b.size() < 8) return;
    out.push_back(b[0] == 1 && b.size() >= 12 ? be(b, 4, 8) : be(b, 4, 4));
  });
  return out;
}

// The composition offset of each fragment's first sample (0 when its trun has
// none): added to the decode time, the first picture's presentation time.
inline std::vector<std::int64_t> firstCompositionOffsets(std::string_view seg) {
  std::vector<std::int64_t> out;
  walk(seg, [&](std::string_view type, std::string_view b) {
    if (type != "trun" || b.size() < 8) return;
    auto flags = static_cast<std::uint32_t>(be(b, 0, 4)) & 0xffffff;
    std::size_t at = 8;
    if (flags & 0x1) at += 4;  // data offset
    if (flags & 0x4) at += 4;  // first sample flags
    if (flags & 0x100) at += 4;
    if (flags & 0x200) at += 4;
    if (flags & 0x400) at += 4;
    std::int64_t cto = 0;
    if ((flags & 0x800) && at + 4 <= b.size()) {
      auto raw = static_cast<std::uint32_t>(be(b, at, 4));
      cto = b[0] == 1 ? static_cast<std::int32_t>(raw) : static_cast<std::int64_t>(raw);
    }
    out.push_back(cto);
  });
  return out;
}

}  // namespace vtest::fmp4
