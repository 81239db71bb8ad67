// Which peers drop cancelled requests without a reject, and the request we
// send them again.
#include <gtest/gtest.h>

#include <string>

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
