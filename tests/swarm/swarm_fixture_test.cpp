// The loopback swarm itself: if these fail, every swarm, process and browser
// test that builds on it fails for a reason that is not the engine's.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "tests/support/media.hpp"
#include "tests/support/swarm.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Both seeder kinds must be counted by the tracker, and a third-party client
// given only the info hash and the tracker must find them and get every byte.
TEST(SwarmFixture, Aria2LeecherGetsRandomTorrentFromBothSeederKinds) {
  vtest::LoopbackSwarm swarm;
  const auto& t = swarm.makeRandomTorrent("random.bin", 32 << 20, 16, 7);
  ASSERT_EQ(t.infoHash.size(), 40u);
  EXPECT_EQ(t.pieceSize, 1 << 16);
  EXPECT_EQ(t.numPieces, 512);
  ASSERT_EQ(t.files.size(), 1u);

  swarm.addAria2Seeder(t);
  swarm.addTransmissionSeeder(t, {.utp = true});
  auto counts = swarm.tracker().scrape(t.infoHash);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->complete, 2);

  vtest::TempDir out;
  auto r = vtest::aria2Download(t.magnet(swarm.httpAnnounce()), out.path(), swarm.nextAddress(), 180s);
  ASSERT_FALSE(r.timedOut) << r.out << r.err;
  ASSERT_EQ(r.status.code, 0) << r.out << r.err;
  std::string got = out.path() + "/" + t.files[0].path;
  ASSERT_TRUE(fs::exists(got)) << r.out;
  EXPECT_EQ(vtest::sha256File(got), vtest::sha256File(t.filePath(0)));
}

// The content helpers the other tests lean on for their expectations.
TEST(SwarmFixture, RandomContentIsReproducibleFromSeedAndOffset) {
  vtest::TempDir d;
  std::string f = d.path() + "/r.bin";
  vtest::writeRandomFile(f, 1000003, 42);
  EXPECT_EQ(vtest::fileSize(f), 1000003u);
  struct Case {
    uint64_t offset;
    size_t length;
  };
  for (Case c : {Case{0, 1}, Case{3, 13}, Case{8, 8}, Case{65535, 70000}, Case{999990, 13}}) {
    std::string want = vtest::readFileRange(f, c.offset, c.length);
    EXPECT_EQ(vtest::randomBytes(42, c.offset, c.length), want) << c.offset;
    EXPECT_EQ(vtest::sha256File(f, c.offset, c.length), vtest::sha256Hex(want)) << c.offset;
  }
  EXPECT_NE(vtest::randomBytes(43, 0, 64), vtest::randomBytes(42, 0, 64));
  EXPECT_EQ(vtest::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Multi-file layout, whitelisting after start, and a video inside a torrent.
TEST(SwarmFixture, MultiFileVideoTorrentIsServedByTransmissionOverUdpTracker) {
  vtest::LoopbackSwarm swarm;
  vtest::TempDir media;
  std::string video = media.path() + "/clip.mp4";
  vtest::makeVideo(video, {.seconds = 2, .width = 320, .height = 240});
  const auto& t = swarm.makeMultiFileTorrent(
      "Show", {{"extras/notes.txt", 1234}, {"clip.mp4", 0, video}, {"sample.bin", 300000}}, 15, 3,
      {swarm.udpAnnounce()});
  ASSERT_EQ(t.files.size(), 3u);
  uint64_t sum = 0;
  for (size_t i = 0; i < t.files.size(); ++i) {
    EXPECT_EQ(t.files[i].offset, sum);
    EXPECT_EQ(vtest::fileSize(t.filePath(i)), t.files[i].size);
    EXPECT_EQ(t.files[i].path.rfind("Show/", 0), 0u) << t.files[i].path;
    sum += t.files[i].size;
  }
  EXPECT_EQ(sum, t.totalSize);

  auto& seeder = swarm.addTransmissionSeeder(t);
  vtest::TempDir out;
  // aria2 uses UDP trackers only with its DHT on: it finds the seeder (which
  // announced over UDP) through the same tracker over HTTP.
  auto r = vtest::aria2Download(t.magnet(swarm.httpAnnounce()), out.path(), swarm.nextAddress(), 120s);
  ASSERT_EQ(r.status.code, 0) << r.out << r.err;
  for (size_t i = 0; i < t.files.size(); ++i)
    EXPECT_EQ(vtest::sha256File(out.path() + "/" + t.files[i].path), vtest::sha256File(t.filePath(i)))
        << t.files[i].path;

  // A restart brings up a fresh daemon that is counted again.
  seeder.restart();
  EXPECT_TRUE(seeder.running());
  auto counts = swarm.tracker().scrape(t.infoHash);
  ASSERT_TRUE(counts);
  EXPECT_GE(counts->complete, 1);
}

TEST(SwarmFixture, StoppedSeederLeavesTheTracker) {
  vtest::LoopbackSwarm swarm;
  const auto& t = swarm.makeRandomTorrent("small.bin", 1 << 20, 15);
  auto& a = swarm.addAria2Seeder(t, {.uploadKiB = 256});
  ASSERT_TRUE(swarm.tracker().waitSeeds(t.infoHash, 1, 1s));
  a.stop();
  EXPECT_FALSE(a.running());
  pid_t gone = a.pid();
  EXPECT_NE(::kill(gone, 0), 0);  // reaped, not a zombie
  // SIGTERM lets aria2 send "stopped": the count drops without waiting for expiry.
  bool dropped = false;
  for (int i = 0; i < 100 && !dropped; ++i) {
    auto c = swarm.tracker().scrape(t.infoHash);
    dropped = c && c->complete == 0;
    if (!dropped) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(dropped);
  a.start();
  EXPECT_TRUE(swarm.tracker().waitSeeds(t.infoHash, 1, 1s));
}

}  // namespace
