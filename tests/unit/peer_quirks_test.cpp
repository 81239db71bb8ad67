// Which peers drop cancelled requests without a reject, the request we send
// them again, and when a peer that fell silent is let go.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "p2p/lt/peer_quirks.hpp"

using p2p::ltclient::dropsCancelledRequests;
using p2p::ltclient::requestMessage;

TEST(PeerQuirks, TransmissionBeforeFourDropsCancels) {
  struct Case {
    std::string id;
    bool drops;
  };
  const Case cases[] = {
      {"-TR3000-abcdefghijkl", true},   // 3.00, Debian 12's
      {"-TR2940-abcdefghijkl", true},   // 2.94
      {"-TR300Z-abcdefghijkl", true},   // a 3.00 development build
      {"-TR4000-abcdefghijkl", false},  // 4.0.0 sends the reject
      {"-TR4060-abcdefghijkl", false},
      {"-lt20D0-abcdefghijkl", false},  // libtorrent
      {"A2-1-36-0-abcdefghij", false},  // aria2
      {"-TR3000", false},               // too short to be an id
      {"-TR3000Xabcdefghijkl", false},  // not the Azureus form
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dropsCancelledRequests(c.id), c.drops) << c.id;
}

TEST(PeerQuirks, RequestMessageIsBigEndianWithLength13AndId6) {
  auto m = requestMessage(0x01020304, 0x00004000, 0x00004000);
  const unsigned char want[17] = {0, 0, 0, 13, 6, 1, 2, 3, 4, 0, 0, 0x40, 0, 0, 0, 0x40, 0};
  for (int i = 0; i < 17; ++i) EXPECT_EQ(static_cast<unsigned char>(m[i]), want[i]) << "byte " << i;
}

TEST(PeerQuirks, SilenceWatchTellsASilentPeerFromASlowOne) {
  using p2p::ltclient::SilenceWatch;
  using namespace std::chrono_literals;
  // One character per second: '.' requests wait and nothing came, 'b'
  // bytes came, '-' nothing asked (or choked), 'X' requests wait, nothing
  // came, and the peer is silent now.
  auto dots = [](int n) { return std::string(static_cast<std::size_t>(n), '.'); };
  struct Case {
    const char* name;
    std::string ticks;
  };
  const Case cases[] = {
      {"nothing since we asked: gone at 15 s, not before", dots(15) + "X"},
      {"sent, then stops: gone 5 s after its last bytes", ".bb" + dots(4) + "X"},
      {"bytes every second, no whole block for many: live", "bbbbbbbbbbbbbbbbbbbbbbbbb"},
      // A rate-limited libtorrent peer at 2 KiB/s: a block every 8 s.
      {"a burst every 8 s is live; gone 12 s after the last",
       dots(7) + "b" + dots(7) + "b" + dots(7) + "b" + dots(11) + "X"},
      {"nothing asked, or choked, starts the wait again", dots(10) + "-" + dots(15) + "X"},
      {"idle for long is not silence", "-------------------------."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilenceWatch w;
    auto t = SilenceWatch::Clock::time_point{} + 100s;
    std::int64_t received = 1000;  // what it sent before these ticks
    for (std::size_t i = 0; i < c.ticks.size(); ++i) {
      const char k = c.ticks[i];
      if (k == 'b') received += 2048;
      EXPECT_EQ(w.silent(t, k != '-', received), k == 'X') << "tick " << i;
      t += 1s;
    }
  }
}
