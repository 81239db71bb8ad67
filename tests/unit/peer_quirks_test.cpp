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
  // Once a second: are requests waiting at the peer, did a block come during
  // that second, and is the peer silent then.
  struct Tick {
    bool waiting, block, silent;
  };
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
  };
  const Tick wait{true, false, false}, flowing{true, true, false}, idle{false, false, false},
      gone{true, false, true};
  const Case cases[] = {
      {"silent from its first request: gone at 5 s, not before", {wait, wait, wait, wait, wait, gone}},
      {"a block restarts the count", {wait, wait, wait, wait, flowing, wait, wait, wait, wait, gone}},
      {"a slow peer, one block every 4 s", {wait, wait, wait, flowing, wait, wait, wait, flowing, wait, wait, wait}},
      {"nothing asked, or choked, restarts the count", {wait, wait, wait, wait, idle, wait, wait, wait, wait, wait, gone}},
      {"idle for long is not silence", {idle, idle, idle, idle, idle, idle, idle, wait}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilenceWatch w;
    auto t = SilenceWatch::Clock::time_point{} + 100s;
    for (std::size_t i = 0; i < c.ticks.size(); ++i) {
      if (c.ticks[i].block) w.received(t - 500ms);
      EXPECT_EQ(w.silent(t, c.ticks[i].waiting), c.ticks[i].silent) << "tick " << i;
      t += 1s;
    }
  }
}
