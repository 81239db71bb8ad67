#pragma once
// Peers that break the protocol, or fall silent, in ways libtorrent handles
// badly, and what we do about them. Pure: no libtorrent here; the session's
// connection plugin acts on it.
#include <algorithm>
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
// once. Once a second the watch is told whether requests wait at the peer
// while it unchokes us, and how many payload bytes it has sent so far.
//
// A slow peer is not a silent one. Bytes count as they arrive, not whole
// blocks, and a peer's own pauses set how long it may pause: a libtorrent
// peer under an upload limit sends nothing until it has the quota for its
// whole send buffer (at most about 10 s, its bandwidth request's lifetime),
// so at 2 KiB/s it sends a block every 8 s. A watch that let every peer go
// after 5 s without a whole block cut such a peer before its first block
// landed, and again after every reconnect: the only seeder's first 48 KiB
// came after 133 s instead of 24.
class SilenceWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // For a peer whose pauses so far were short: far beyond a live peer's
  // pauses (transmission answers in bursts about a second apart).
  static constexpr Clock::duration kLimit = std::chrono::seconds(5);
  // For a peer that has sent nothing yet since we asked: past the longest
  // pause of a rate-limited libtorrent peer.
  static constexpr Clock::duration kFirstLimit = std::chrono::seconds(15);

  // True once requests have waited at the peer with no byte received for
  // its limit: kFirstLimit until its first bytes, then kLimit or one and a
  // half times its longest pause so far, whichever is longer. `received`:
  // the payload bytes the peer has sent us so far.
  bool silent(Clock::time_point now, bool waiting, std::int64_t received) {
    const bool progress = received != received_;
    received_ = received;
    if (!waiting) {
      waiting_ = false;
      return false;
    }
    if (!waiting_) {
      waiting_ = true;
      since_ = now;
      return false;
    }
    if (progress) {
      longestPause_ = std::max(longestPause_, now - since_);
      sent_ = true;
      since_ = now;
      return false;
    }
    const auto limit = sent_ ? std::max(kLimit, longestPause_ * 3 / 2) : kFirstLimit;
    return now - since_ >= limit;
  }

 private:
  bool waiting_ = false;
  bool sent_ = false;  // bytes came while requests waited
  std::int64_t received_ = 0;
  Clock::duration longestPause_{};
  Clock::time_point since_;  // while waiting: the start, or the last progress
};

}  // namespace p2p::ltclient
