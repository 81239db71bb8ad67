// The loopback swarm itself: if these fail, every swarm, process and browser
// test that builds on it fails for a reason that is not the engine's.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

// A seeder over damaged data must fail loudly, not hang as a silent leecher.
TEST(SwarmFixture, SeederOverCorruptDataFailsAtStart) {
  vtest::LoopbackSwarm swarm;
  const auto& t = swarm.makeRandomTorrent("bad.bin", 2 << 20, 15);
  {
    std::fstream f(t.filePath(0), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100000);
    f.write("damaged", 7);
  }
  for (std::string kind : {"aria2", "transmission"}) {
    SCOPED_TRACE(kind);
    try {
      if (kind == "aria2")
        swarm.addAria2Seeder(t);
      else
        swarm.addTransmissionSeeder(t);
      ADD_FAILURE() << "started over corrupt data";
    } catch (const std::runtime_error& e) {
      // The check's own verdict, not a timeout.
      EXPECT_NE(std::string(e.what()).find("failed the hash check"), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(swarm.seeders().empty());
}

}  // namespace

namespace {

// Child processes: what the engine's process tests rely on.
TEST(SwarmSubprocess, RunReportsOutputAndHowTheChildEnded) {
  struct Case {
    std::vector<std::string> argv;
    std::string input;
    std::chrono::milliseconds timeout;
    bool exited;
    int codeOrSignal;
    bool timedOut;
    std::string out, err;
  };
  const Case cases[] = {
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, "", 5s, true, 3, false, "out\n", "err\n"},
      {{"sh", "-c", "kill -TERM $$"}, "", 5s, false, SIGTERM, false, "", ""},
      {{"cat"}, "through stdin\n", 5s, true, 0, false, "through stdin\n", ""},
      {{"sleep", "30"}, "", 200ms, false, SIGKILL, true, "", ""},
  };
  for (const auto& c : cases) {
    auto r = vtest::run(c.argv, c.timeout, c.input);
    SCOPED_TRACE(c.argv.back());
    EXPECT_EQ(r.timedOut, c.timedOut);
    EXPECT_EQ(r.status.exited, c.exited);
    EXPECT_EQ(c.exited ? r.status.code : r.status.signal, c.codeOrSignal);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // Large input and output at once must not deadlock on full pipes.
  std::string big(3 << 20, 'x');
  auto r = vtest::run({"cat"}, 20s, big);
  EXPECT_EQ(r.out.size(), big.size());
  EXPECT_THROW(vtest::Subprocess({"/nonexistent/program"}, {}), std::runtime_error);
}

TEST(SwarmSubprocess, LinesStdinAndCleanup) {
  vtest::SpawnOptions o;
  o.stdinMode = "pipe";
  o.pipeStdout = true;
  o.extraEnv = {"VT_GREETING=hello"};
  o.cwd = "/usr";
  // Counts the descriptors it inherited beyond 0, 1, 2 (the listing itself
  // holds one): a descriptor opened elsewhere without O_CLOEXEC must not leak.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  pid_t pid;
  {
    vtest::Subprocess p({"sh", "-c", "read x; echo \"$VT_GREETING $x $(pwd)\"; ls /proc/self/fd | wc -l; sleep 30"}, o);
    pid = p.pid();
    EXPECT_FALSE(p.readStdoutLine(100ms));  // nothing yet, and no hang
    ASSERT_EQ(::write(p.stdinFd(), "world\n", 6), 6);
    EXPECT_EQ(p.readStdoutLine(5s), "hello world /usr");
    EXPECT_EQ(p.readStdoutLine(5s), "4");
    EXPECT_TRUE(p.running());
    EXPECT_FALSE(p.wait(50ms));
    vtest::Subprocess moved = std::move(p);
    EXPECT_TRUE(moved.running());
  }
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped by the destructor
  ::close(stray);

  vtest::SpawnOptions e;
  e.stdinMode = "empty";
  e.pipeStdout = true;
  vtest::Subprocess p({"sh", "-c", "cat; printf 'no newline'"}, e);
  EXPECT_EQ(p.readStdoutLine(5s), "no newline");
  EXPECT_FALSE(p.readStdoutLine(1s));
  auto st = p.wait(5s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0);

  std::string dir;
  {
    vtest::TempDir t;
    dir = t.path();
    fs::create_directories(dir + "/a/b");
    vtest::writeRandomFile(dir + "/a/b/f", 10, 1);
  }
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
