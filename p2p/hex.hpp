#pragma once
// Bytes as lowercase hexadecimal digits, two per byte, high half first: info
// hashes, tokens, boundaries, and names made from them.
#include <cstddef>
#include <string>

namespace p2p {

inline constexpr char kHexDigits[] = "0123456789abcdef";

inline std::string hexEncode(const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHexDigits[p[i] >> 4];
    out[2 * i + 1] = kHexDigits[p[i] & 0x0F];
  }
  return out;
}

}  // namespace p2p
