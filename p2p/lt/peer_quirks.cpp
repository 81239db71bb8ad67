#include "p2p/lt/peer_quirks.hpp"

namespace p2p::ltclient {

bool dropsCancelledRequests(std::string_view id) {
  // Azureus-style ids: '-', two letters, four version characters, '-'. The
  // first version character is the major version.
  return id.size() >= 8 && id.substr(0, 3) == "-TR" && id[7] == '-' && id[3] >= '0' && id[3] <= '3';
}

std::array<char, 17> requestMessage(std::uint32_t piece, std::uint32_t start, std::uint32_t length) {
  std::array<char, 17> m{};
  auto put = [&m](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) m[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  };
  put(0, 13);
  m[4] = 6;
  put(5, piece);
  put(9, start);
  put(13, length);
  return m;
}

}  // namespace p2p::ltclient
