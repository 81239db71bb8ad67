#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "fuzz/fuzz_check.hpp"
#include "p2p/http/multipart.hpp"
#include "p2p/http/range.hpp"

// The first 8 bytes choose the file size (small sizes most of the time, so
// that headers can reach them; any non-negative int64 otherwise), the rest is
// the header value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t raw;
  std::memcpy(&raw, data, 8);
  std::int64_t fileSize = (raw & 1) ? static_cast<std::int64_t>(raw >> 1) : static_cast<std::int64_t>((raw >> 1) % 5000);
  std::string_view header(reinterpret_cast<const char*>(data + 8), size - 8);

  using Kind = p2p::http::RangeResult::Kind;
  auto r = p2p::http::parseRange(header, fileSize);
  if (r.kind != Kind::ranges) {
    FUZZ_CHECK(r.ranges.empty());
    if (r.kind == Kind::noOverlap) FUZZ_CHECK(fileSize > 0);
    return 0;
  }
  FUZZ_CHECK(!r.ranges.empty());
  std::int64_t sum = 0;
  for (const auto& br : r.ranges) {
    FUZZ_CHECK(br.start >= 0);
    FUZZ_CHECK(br.length > 0);
    FUZZ_CHECK(br.start < fileSize);
    FUZZ_CHECK(br.length <= fileSize - br.start);  // end within the file, no overflow
    FUZZ_CHECK(sum <= fileSize - br.length);
    sum += br.length;
    (void)br.contentRange(fileSize);
  }
  if (r.ranges.size() > 1 && r.ranges.size() < 64) {
    p2p::http::MultipartLayout m("b", "video/mp4", fileSize, r.ranges);
    std::int64_t headers = static_cast<std::int64_t>(m.closing().size());
    for (std::size_t i = 0; i < r.ranges.size(); ++i) headers += static_cast<std::int64_t>(m.partHeader(i).size());
    // Exact when it fits, -1 when it does not.
    const __int128 want = static_cast<__int128>(headers) + sum;
    const __int128 limit = std::numeric_limits<std::int64_t>::max();
    FUZZ_CHECK(m.contentLength() == (want > limit ? -1 : static_cast<std::int64_t>(want)));
  }
  return 0;
}
