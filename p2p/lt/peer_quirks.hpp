#pragma once
// Peers that break the protocol in ways libtorrent does not expect, and what
// we send to keep them useful. Pure: no libtorrent here; the session's
// connection plugin acts on it.
#include <array>
#include <cstdint>
#include <string_view>

namespace p2p::ltclient {

// Transmission before 4.0 drops a cancelled request without the reject the
// Fast extension requires (its 4.0.0 added the reject). libtorrent keeps a
// slot of a Fast peer's queue for each cancelled request until the piece or
// the reject arrives, so every cancel costs such a peer a slot for good, and
// once the dead slots fill its queue it is never asked again. Seeks and
// duplicate requests near the end of a window both cancel. `peerId` is the
// 20-byte id from the handshake ("-TR3000-..." is 3.00).
bool dropsCancelledRequests(std::string_view peerId);

// The wire form of a request for a block: length 13, id 6, then piece,
// offset and length, big-endian.
std::array<char, 17> requestMessage(std::uint32_t piece, std::uint32_t start, std::uint32_t length);

}  // namespace p2p::ltclient
