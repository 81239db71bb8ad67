// The libtorrent client against other BitTorrent programs as seeders (aria2
// over TCP, transmission), through the shared loopback swarm.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/swarm.hpp"
#include "tests/swarm/client_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

p2p::InfoHash parseHex(const std::string& hex) {
  p2p::InfoHash ih;
  for (std::size_t i = 0; i < 20; ++i) ih.bytes[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return ih;
}

// A client with the torrent added and its metadata in, from the swarm's
// trackers; a failure is reported and leaves files empty.
struct Joined {
  p2p::TorrentClientPtr client;
  p2p::TorrentHandlePtr handle;
  std::vector<p2p::TorrentFile> files;
};

Joined join(vtest::LoopbackSwarm& swarm, const vtest::Torrent& t, const std::vector<std::string>& trackers) {
  Joined j;
  auto dir = swarm.dir() + "/client";
  fs::create_directories(dir);
  auto r = p2p::ltclient::startClient(vtest::ltseed::loopSettings(dir));
  if (r.err) {
    ADD_FAILURE() << r.err.message();
    return j;
  }
  j.client = r.value;
  auto a = j.client->add(parseHex(t.infoHash));
  if (a.err) {
    ADD_FAILURE() << a.err.message();
    return j;
  }
  j.handle = a.value.handle;
  std::vector<std::vector<std::string>> tiers;
  for (auto& tr : trackers) tiers.push_back({tr});
  EXPECT_FALSE(j.handle->addTrackers(tiers));
  if (!vtest::ltseed::waitReady(*j.handle)) {
    ADD_FAILURE() << "no metadata from the seeders";
    return j;
  }
  if (auto files = j.handle->files()) j.files = *files;
  return j;
}

}  // namespace

TEST(ClientRealPeers, Aria2AndTransmissionSeedersServeAWholeFileAndASeek) {
  vtest::LoopbackSwarm swarm;
  const auto& t = swarm.makeRandomTorrent("real.mkv", 8 << 20, 18);
  swarm.addAria2Seeder(t);
  swarm.addTransmissionSeeder(t);
  auto [cl, h, files] = join(swarm, t, {swarm.httpAnnounce(), swarm.udpAnnounce()});
  ASSERT_EQ(files.size(), 1u);
  auto src = vtest::ltseed::slurp(t.contentPath());
  // Counted while nothing is wanted yet: once the whole file is in, seeders
  // close their connections to us (we are a seed too), so the count taken at
  // the end could be 0.
  auto c = h->counters();
  ASSERT_FALSE(c.err);
  EXPECT_GE(c.value.peers, 1);

  // A seek first, then the whole file.
  auto rd = h->openReader(files[0].offset, files[0].length);
  ASSERT_FALSE(rd.err);
  ASSERT_FALSE(rd.value->seek(6 << 20, p2p::Whence::start).err);
  std::string buf(100000, '\0');
  auto o = vtest::ltseed::readOnce(*rd.value, buf.data(), buf.size());
  ASSERT_FALSE(o.err) << o.err.message();
  EXPECT_EQ(buf.substr(0, o.n), src.substr(6 << 20, o.n));
  ASSERT_FALSE(rd.value->seek(0, p2p::Whence::start).err);
  std::string err;
  auto all = vtest::ltseed::readAll(*rd.value, &err);
  ASSERT_EQ(err, "");
  EXPECT_TRUE(all == src);
  c = h->counters();
  ASSERT_FALSE(c.err);
  EXPECT_GE(c.value.useful, static_cast<std::int64_t>(src.size()));
  rd.value->close();
  EXPECT_FALSE(cl->drop(h));
  cl->close();
}

// Transmission 3 drops a cancelled request without the reject it owes a
// Fast-extension peer, and libtorrent holds a queue slot for each until one
// comes. Every seek cancels what the peer still has queued; without the
// engine asking again for those blocks, a few seeks left the only seeder
// with a queue full of dead slots and the next read waited for ever.
TEST(ClientRealPeers, SeeksDoNotStarveATransmissionSeeder) {
  vtest::LoopbackSwarm swarm;
  const auto& t = swarm.makeRandomTorrent("seeks.mkv", 16 << 20, 18);
  swarm.addTransmissionSeeder(t, {.uploadKiB = 512});
  auto [cl, h, files] = join(swarm, t, {swarm.httpAnnounce()});
  ASSERT_EQ(files.size(), 1u);
  auto src = vtest::ltseed::slurp(t.contentPath());
  auto rd = h->openReader(files[0].offset, files[0].length);
  ASSERT_FALSE(rd.err);

  // Transmission unchokes a new peer at its next rechoke, within 10 s.
  std::string buf(64 << 10, '\0');
  auto first = vtest::ltseed::readOnce(*rd.value, buf.data(), buf.size(), 60s);
  ASSERT_FALSE(first.err) << first.err.message();
  for (std::int64_t mib : {9, 2, 13, 5, 11, 3, 15, 7}) {
    const std::int64_t at = mib << 20;
    ASSERT_FALSE(rd.value->seek(at, p2p::Whence::start).err);
    auto o = vtest::ltseed::readOnce(*rd.value, buf.data(), buf.size(), 30s);
    ASSERT_FALSE(o.err) << "the read after the seek to " << mib << " MiB: " << o.err.message();
    ASSERT_GT(o.n, 0u);
    EXPECT_EQ(buf.substr(0, o.n), src.substr(static_cast<std::size_t>(at), o.n)) << "at " << mib << " MiB";
  }
  rd.value->close();
  EXPECT_FALSE(cl->drop(h));
  cl->close();
}
