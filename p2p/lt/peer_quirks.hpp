#pragma once
// Peers that break the protocol, or fall silent, in ways libtorrent handles
// badly, and what we do about them. Pure: no libtorrent here; the session's
// connection plugin acts on it.
#include <array>
#include <chrono>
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

// A peer that stops sending while it unchokes us keeps every request we
// sent it. libtorrent takes back one of them per request timeout (seconds
// each), and asks another peer for a late block of a deadline piece only
// once the piece has waited longer than pieces take on average, which on a
// swarm of slow peers is many seconds: when one of the wan bench's seeders
// fell silent holding nine blocks of the piece a player was at, the player
// waited 21 s. Letting the connection go hands all of its blocks back at
// once. The watch is fed every block the peer sends and, once a second,
// whether requests are waiting at it while it unchokes us.
class SilenceWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // Far beyond a live peer's pauses: the slowest bench peer (0.1 MiB/s at
  // 250 ms) sends a block every 0.2 s, transmission answers in bursts about
  // a second apart.
  static constexpr Clock::duration kLimit = std::chrono::seconds(5);

  void received(Clock::time_point now) {
    if (waiting_) since_ = now;
  }
  // True once requests have waited at the peer for kLimit with nothing
  // received.
  bool silent(Clock::time_point now, bool waiting) {
    if (!waiting) {
      waiting_ = false;
      return false;
    }
    if (!waiting_) since_ = now;
    waiting_ = true;
    return now - since_ >= kLimit;
  }

 private:
  bool waiting_ = false;
  Clock::time_point since_;  // while waiting: the start, or the last block received
};

}  // namespace p2p::ltclient
