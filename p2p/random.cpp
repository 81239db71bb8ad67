#include "p2p/random.hpp"

#include "p2p/hex.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace p2p {

std::string randomHex(std::size_t nbytes) {
  std::vector<std::uint8_t> buf(nbytes);
  std::size_t got = 0;
  while (got < nbytes) {
    ssize_t n = ::getrandom(buf.data() + got, nbytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Tokens and boundaries must not be guessable; there is no safe
      // fallback, and the kernel has supported this call since 3.17.
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  return hexEncode(buf.data(), buf.size());
}

}  // namespace p2p
