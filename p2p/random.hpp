#pragma once
#include <cstddef>
#include <string>

namespace p2p {
// n bytes from the system's secure random source as 2n lowercase hex digits.
std::string randomHex(std::size_t nbytes);
}  // namespace p2p
