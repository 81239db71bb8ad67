// Faults around the built binary while it serves: peers that die or lie,
// trackers that are down or talk nonsense, players that hang up, and a stop
// signal in the middle of many streams. The engine must keep serving, hand out
// the right bytes, leave nothing behind and stop cleanly.
//
// The engine runs with its DHT on, so every test here needs the private
// network namespace (unshare -n) that the test scripts provide.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "bench/netem/netem.hpp"
#include "tests/support/e2e_engine.hpp"
#include "tests/support/fault_util.hpp"
#include "tests/support/loopback_only.hpp"
#include "tests/support/media.hpp"
#include "tests/support/swarm.hpp"
#include "tests/support/swarm_ltseed.hpp"
#include "tests/swarm/client_support.hpp"

#include <libtorrent/settings_pack.hpp>

namespace fs = std::filesystem;
namespace lt = libtorrent;
using namespace std::chrono_literals;
using vtest::e2e::Stream;
using vtest::e2e::Engine;

namespace {

using Faults = vtest::LoopbackOnlyTest;

// Reads a body to its announced end, or until a read brings nothing for
// `quiet` (the connection closed, or no progress).
std::string drain(Stream& s, std::chrono::milliseconds quiet) {
  std::string out;
  for (int i = 0; i < 100000 && s.received() < s.length(); ++i) {
    std::string chunk = s.read(1 << 20, quiet);
    if (chunk.empty()) break;
    out += chunk;
  }
  return out;
}

// A torrent of random bytes made with libtorrent, with its own opentracker;
// in-process seeders on 127.0.0.2, .3, ... come with seed().
struct LtSwarm : vtest::ltseed::Swarm {
  LtSwarm(const std::string& name, std::int64_t size, int pieceLength) {
    t = vtest::ltseed::makeTorrent(scratch + "/src", name, {{"", size}}, pieceLength, 5);
    start({});
  }
  std::string source() const { return t.dataDir + "/" + t.name; }
};

}  // namespace

// Three capped seeders share a stream; one is killed outright (no goodbye to
// anyone) a little way in. The rest of the body comes from the other two and
// the whole of it is exact.
TEST_F(Faults, SeederKilledMidStreamTheOthersFinishIt) {
  vtest::LoopbackSwarm swarm;
  const std::uint64_t size = 12 << 20;
  const auto& t = swarm.makeRandomTorrent("killed.mkv", size, 16, 41);
  std::vector<vtest::Seeder*> seeders;
  for (int i = 0; i < 3; ++i) seeders.push_back(&swarm.addAria2Seeder(t, {.uploadKiB = 1024}));
  Engine eng;
  ASSERT_TRUE(eng.ok()) << eng.diagnostics();

  auto s = Stream::open(eng.port(), eng.streamTarget(t.infoHash, {swarm.httpAnnounce()}), {}, 90s);
  ASSERT_EQ(s.head().status, 200) << s.head().error << "\n" << eng.diagnostics();
  ASSERT_EQ(s.length(), size);
  std::string body = s.read(2 << 20, 60s);
  ASSERT_EQ(body.size(), 2u << 20) << eng.diagnostics();
  auto st = eng.waitStatus(t.infoHash, [](auto& x) { return x.peers >= 3; }, 20s);
  EXPECT_EQ(st.peers, 3) << "all three seeders should be serving before one dies: " << st.raw;
  ASSERT_LT(st.read, static_cast<long long>(size) * 3 / 4) << "too much came before the kill: " << st.raw;

  ASSERT_EQ(::kill(seeders[0]->pid(), SIGKILL), 0);
  body += drain(s, 90s);
  ASSERT_EQ(body.size(), size) << "the stream stopped after a seeder died\n" << eng.diagnostics();
  EXPECT_EQ(vtest::sha256Hex(body), vtest::sha256File(t.contentPath()));
  EXPECT_FALSE(seeders[0]->running());
  EXPECT_TRUE(eng.running());
}

// A seeder that falls silent mid-stream: its connection stays open and
// nothing more comes from it, the blocks already asked of it included.
// libtorrent alone keeps such a connection for two minutes, taking back one
// of its blocks per request timeout; a player waited 21 s on one piece that
// way. The engine lets the peer go within seconds, while the slower seeder
// left is still sending, and that one finishes the body, exactly.
TEST_F(Faults, SeederSilentMidStreamIsLetGo) {
  vtest::LoopbackSwarm swarm;
  const std::uint64_t size = 8 << 20;
  const auto& t = swarm.makeRandomTorrent("silent.mkv", size, 16, 47);
  auto& quiet = swarm.addAria2Seeder(t, {.uploadKiB = 1024});
  auto& slow = swarm.addAria2Seeder(t, {.uploadKiB = 256});
  // The engine learns both through a tracker of our own, the first behind a
  // relay that can stop answering.
  netem::Network net;
  auto& relay = net.addRelay("127.0.1.2", 0, quiet.address(), quiet.peerPort(), {});
  auto& tracker = net.addTracker("127.0.0.1");
  tracker.setPeers({relay.endpoint(), slow.address() + ":" + std::to_string(slow.peerPort())});
  Engine eng;
  ASSERT_TRUE(eng.ok()) << eng.diagnostics();

  auto s = Stream::open(eng.port(), eng.streamTarget(t.infoHash, {tracker.announceUrl()}), {}, 90s);
  ASSERT_EQ(s.head().status, 200) << s.head().error << "\n" << eng.diagnostics();
  std::string body = s.read(1 << 20, 60s);
  ASSERT_EQ(body.size(), 1u << 20) << eng.diagnostics();
  auto st = eng.waitStatus(t.infoHash, [](auto& x) { return x.peers >= 2; }, 20s);
  ASSERT_EQ(st.peers, 2) << "both seeders should be serving before one falls silent: " << st.raw;

  relay.stopAnsweringAt(netem::Clock::now());
  st = eng.waitStatus(t.infoHash, [](auto& x) { return x.peers < 2; }, 20s);
  EXPECT_EQ(st.peers, 1) << "the silent seeder was kept: " << st.raw;
  // Not the close that comes with a finished download.
  EXPECT_LT(st.read, static_cast<long long>(size)) << st.raw;
  body += drain(s, 90s);
  ASSERT_EQ(body.size(), size) << "the stream stopped after a seeder fell silent\n" << eng.diagnostics();
  EXPECT_EQ(vtest::sha256Hex(body), vtest::sha256File(t.contentPath()));
  EXPECT_TRUE(eng.running());
}

// Every seeder disappears mid-body. The stream neither fails nor ends: it
// waits with its connection open, and when the seeders come back it goes on
// to the last byte, exactly.
TEST_F(Faults, AllSeedersGoneThenBackTheStreamWaitsAndCompletes) {
  vtest::LoopbackSwarm swarm;
  const std::uint64_t size = 16 << 20;
  const auto& t = swarm.makeRandomTorrent("gone.mkv", size, 16, 43);
  std::vector<vtest::Seeder*> seeders;
  for (int i = 0; i < 2; ++i) seeders.push_back(&swarm.addAria2Seeder(t, {.uploadKiB = 1024}));
  Engine eng;
  ASSERT_TRUE(eng.ok()) << eng.diagnostics();

  auto s = Stream::open(eng.port(), eng.streamTarget(t.infoHash, {swarm.httpAnnounce()}), {}, 90s);
  ASSERT_EQ(s.head().status, 200) << s.head().error << "\n" << eng.diagnostics();
  std::string body = s.read(1 << 20, 60s);
  ASSERT_EQ(body.size(), 1u << 20) << eng.diagnostics();

  for (auto* sd : seeders) ASSERT_EQ(::kill(sd->pid(), SIGKILL), 0);
  for (auto* sd : seeders) sd->stop();  // reaps
  auto st = eng.waitStatus(t.infoHash, [](auto& x) { return x.peers == 0; }, 30s);
  ASSERT_EQ(st.peers, 0) << st.raw;
  // What had arrived is served; then the body stalls, short and still open.
  body += drain(s, 3s);
  const auto stalledAt = body.size();
  ASSERT_LT(stalledAt, size) << "the whole file came before the seeders died; nothing was tested";
  // Nothing arrives with no seeder alive (any byte would be lost here and
  // fail the comparison below), and the connection stays open.
  EXPECT_FALSE(s.waitClosed(2s)) << "the stream ended instead of waiting\n" << eng.diagnostics();
  RecordProperty("stalled_at", std::to_string(stalledAt));
  EXPECT_TRUE(eng.running());
  EXPECT_TRUE(eng.status(t.infoHash).known);

  for (auto* sd : seeders) sd->start();
  body += drain(s, 120s);
  ASSERT_EQ(body.size(), size) << "the stream did not resume\n" << eng.diagnostics();
  EXPECT_EQ(vtest::sha256Hex(body), vtest::sha256File(t.contentPath()));
}

// A peer that sends blocks failing their piece hash, beside a good one. A
// responsive read may pass such a block on once, before the check; the engine
// must survive it, fetch the piece again, and a read after the download has
// completed must carry the right bytes everywhere.
TEST_F(Faults, CorruptPeerBesideAGoodOneLaterReadsAreExact) {
  const std::int64_t size = 6 << 20;
  LtSwarm sw("corrupt.mkv", size, 64 << 10);
  // The corrupt peer comes alone first, so that its blocks surely arrive.
  auto& bad = sw.seed({.ip = "127.0.0.2", .corrupt = true});
  {
    // A seeder in seed mode checks each piece the first time a peer asks
    // for it and, finding it bad, stops seeding; a liar does not check.
    lt::settings_pack p;
    p.set_bool(lt::settings_pack::disable_hash_checks, true);
    bad.session().apply_settings(std::move(p));
  }
  Engine eng;
  ASSERT_TRUE(eng.ok()) << eng.diagnostics();
  const auto target = eng.streamTarget(sw.t.ihHex, {sw.tracker->httpAnnounce()});
  const std::string want = vtest::readFileRange(sw.source(), 0, static_cast<std::size_t>(size));

  auto s = Stream::open(eng.port(), target, {}, 60s);
  ASSERT_EQ(s.head().status, 200) << s.head().error << "\n" << eng.diagnostics();
  std::string body = s.read(512 << 10, 5s);
  // At least a whole piece, which fails its check; the client soon stops
  // taking more from a peer whose pieces keep failing.
  for (int i = 0; i < 200 && bad.uploaded() < (64 << 10); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_GE(bad.uploaded(), 64 << 10) << "the corrupt peer sent too little; nothing was tested";
  EXPECT_TRUE(eng.running());
  RecordProperty("bytes_read_from_the_corrupt_peer_alone", std::to_string(body.size()));

  auto& good = sw.seed({.ip = "127.0.0.3", .uploadLimit = 2 << 20});
  body += drain(s, 60s);
  ASSERT_EQ(body.size(), static_cast<std::size_t>(size))
      << "the stream did not finish\n"
      << eng.status(sw.t.ihHex).raw << "\ngood seeder: " << good.handle().status().num_peers << " peers, "
      << good.uploaded() << " bytes sent\n"
      << eng.diagnostics();
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < want.size(); ++i) wrong += body[i] != want[i];
  RecordProperty("corrupt_bytes_in_first_read", std::to_string(wrong));
  RecordProperty("corrupt_peer_sent", std::to_string(bad.uploaded()));

  // Reading the whole file again waits for every piece that failed its
  // check to come again, from the good peer; after that it must be exact.
  auto again = vtest::http::get(eng.port(), target, {}, 120s);
  ASSERT_EQ(again.status, 200) << again.error;
  ASSERT_EQ(again.body.size(), static_cast<std::size_t>(size)) << again.error << "\n" << eng.diagnostics();
  auto third = vtest::http::get(eng.port(), target, {"Range: bytes=0-"}, 120s);
  ASSERT_EQ(third.status, 206) << third.error;
  std::size_t wrongLater = 0;
  for (std::size_t i = 0; i < want.size() && i < third.body.size(); ++i) wrongLater += third.body[i] != want[i];
  EXPECT_TRUE(third.body == want) << "a read after the download completed still carries " << wrongLater
                                  << " corrupt bytes (the read before: " << wrong << ")";
  EXPECT_TRUE(eng.running());
  EXPECT_TRUE(eng.status(sw.t.ihHex).info);
}

// Trackers that refuse connections or answer junk, listed before a good one:
// the metadata still comes through the good one and the file is exact. With
// only bad trackers the request waits (it is not failed early) until the
// player gives up, and the engine carries on.
TEST_F(Faults, DeadAndJunkTrackersBesideAGoodOne) {
  LtSwarm sw("trackers.mp4", 1 << 20, 16 << 10);
  sw.seed({.ip = "127.0.0.2"});
  vtest::fault::JunkTracker junk;
  const auto closed = std::to_string(vtest::freePort("127.0.0.1", true));
  const std::vector<std::string> bad = {"http://127.0.0.1:" + closed + "/announce",
                                        "udp://127.0.0.1:" + closed + "/announce", junk.httpAnnounce(),
                                        junk.udpAnnounce()};
  Engine eng({"-keep", "3"});
  ASSERT_TRUE(eng.ok()) << eng.diagnostics();

  auto withGood = bad;
  withGood.push_back(sw.tracker->httpAnnounce());
  auto r = vtest::http::get(eng.port(), eng.streamTarget(sw.t.ihHex, withGood), {}, 90s);
  ASSERT_EQ(r.status, 200) << r.error << "\n" << eng.diagnostics();
  EXPECT_TRUE(r.body == vtest::readFileRange(sw.source(), 0, 1 << 20));
  EXPECT_GT(junk.tcpRequests() + junk.udpDatagrams(), 0) << "the junk tracker was never asked";

  // Only bad trackers, for a torrent nobody has.
  const std::string nobody = "0123456789abcdef0123456789abcdef01234567";
  vtest::http::Connection c;
  ASSERT_TRUE(c.open("127.0.0.1", eng.port()));
  ASSERT_TRUE(c.send(vtest::http::buildRequest("GET", eng.streamTarget(nobody, bad), eng.port())));
  auto st = eng.waitStatus(nobody, [](auto& x) { return x.known; }, 10s);
  EXPECT_TRUE(st.known && !st.info) << st.raw;
  // Long enough for every bad tracker to have been tried and to have failed.
  auto w = c.readResponse(5s);
  EXPECT_TRUE(w.timedOut && w.status == 0) << "the request ended early: " << w.status << " " << w.body;
  EXPECT_GT(junk.tcpRequests(), 0);
  EXPECT_GT(junk.udpDatagrams(), 0);
  c.close();

  // The user sees that trackers fail, in a few lines and not one per
  // announce, and never the token.
  const auto log = eng.log();
  std::size_t torrentLines = 0, trackerLines = 0;
  for (std::size_t at = 0, nl; at < log.size(); at = nl + 1) {
    nl = log.find('\n', at);
    if (nl == std::string::npos) nl = log.size();
    auto line = log.substr(at, nl - at);
    if (line.find(" torrent: ") == std::string::npos) continue;
    ++torrentLines;
    if (line.find("127.0.0.1:" + closed) != std::string::npos || line.find(junk.httpAnnounce()) != std::string::npos)
      ++trackerLines;
  }
  EXPECT_GT(trackerLines, 0u) << log;
  // Five per kind and minute; this test runs well inside two minutes.
  EXPECT_LE(torrentLines, 10u) << log;
  EXPECT_EQ(log.find(eng.token()), std::string::npos) << log;

  EXPECT_TRUE(eng.running());
  auto good = eng.status(sw.t.ihHex);
  EXPECT_TRUE(good.known && good.info) << good.raw;
  auto again = vtest::http::get(eng.port(), eng.streamTarget(sw.t.ihHex, {}), {"Range: bytes=1000-1999"}, 30s);
  EXPECT_EQ(again.status, 206) << again.error;
  EXPECT_TRUE(again.body == vtest::readFileRange(sw.source(), 1000, 1000));
  auto ex = eng.stop();
  ASSERT_TRUE(ex);
  EXPECT_TRUE(ex->exited && ex->code == 0);
}

// Players that hang up while their request waits for metadata, and others
// that hang up mid-body, many at once and again and again: afterwards the
// engine holds no more descriptors and threads than before they came.
TEST_F(Faults, HangUpsInTheMetadataWaitAndMidBodyLeaveNothingBehind) {
  const std::int64_t size = 32 << 20;
  LtSwarm sw("hangup.mkv", size, 256 << 10);
  sw.seed({.ip = "127.0.0.2", .uploadLimit = 2 << 20});
  Engine eng({"-keep", "3"});
  ASSERT_TRUE(eng.ok()) << eng.diagnostics();
  const std::string nobody = "fedcba9876543210fedcba9876543210fedcba98";
  const auto seeded = eng.streamTarget(sw.t.ihHex, {sw.tracker->httpAnnounce()});
  const auto waiting = eng.streamTarget(nobody, {sw.tracker->httpAnnounce()});

  // One round: six players hang up while their request waits for metadata,
  // six more after the first bytes of a body, each at its own place.
  int peakFds = 0;
  auto hangUps = [&](int round) {
    std::vector<Stream> mid;
    std::vector<vtest::http::Connection> waits;
    for (int i = 0; i < 6; ++i) {
      vtest::http::Connection c;
      ASSERT_TRUE(c.open("127.0.0.1", eng.port()));
      ASSERT_TRUE(c.send(vtest::http::buildRequest("GET", waiting, eng.port())));
      waits.push_back(std::move(c));
    }
    for (int i = 0; i < 6; ++i) {
      const std::uint64_t at = static_cast<std::uint64_t>((round * 6 + i) % 30) << 20;
      mid.push_back(Stream::open(eng.port(), seeded, {"Range: bytes=" + std::to_string(at) + "-"}, 60s));
      ASSERT_EQ(mid.back().head().status, 206) << mid.back().head().error << "\n" << eng.diagnostics();
    }
    for (auto& m : mid) ASSERT_GT(m.read(64 << 10, 60s).size(), 0u);
    ASSERT_TRUE(eng.status(nobody).known);
    peakFds = std::max(peakFds, vtest::fault::procEntries(eng.pid(), "fd"));
    for (auto& m : mid) m.close();
    for (auto& c : waits) c.close();
  };

  // A first round brings both torrents in, connects the seeder and lets the
  // client's own pools grow to their working size: the state to come back to.
  hangUps(0);
  ASSERT_FALSE(HasFatalFailure());
  std::this_thread::sleep_for(1s);
  const int fds0 = vtest::fault::procEntries(eng.pid(), "fd");
  const int threads0 = vtest::fault::procEntries(eng.pid(), "task");
  const std::string names0 = vtest::fault::threadNames(eng.pid());
  ASSERT_GT(fds0, 0);
  ASSERT_GT(threads0, 0);
  peakFds = fds0;
  std::string perRound;
  for (int round = 1; round < 6; ++round) {
    hangUps(round);
    ASSERT_FALSE(HasFatalFailure());
    perRound += std::to_string(vtest::fault::procEntries(eng.pid(), "task")) + " ";
  }
  RecordProperty("threads_per_round", perRound);
  EXPECT_GT(peakFds, fds0 + 8) << "the connections should have shown in the count";

  // Bounded wait for the count to settle back; a little slack for the
  // client's own coming and going (peer sockets, file handles). libtorrent's
  // disk thread pool grows while jobs queue up, which a loaded machine (a
  // sanitizer build beside another test run) makes more of in later rounds
  // than in the first, and it lets idle threads go only once a minute,
  // counting the fewest idle over the last minute: so up to two minutes.
  const int fdSlack = 6, threadSlack = 2;
  int fds = -1, threads = -1;
  auto deadline = std::chrono::steady_clock::now() + 150s;
  for (int i = 0; i < 1000; ++i) {
    fds = vtest::fault::procEntries(eng.pid(), "fd");
    threads = vtest::fault::procEntries(eng.pid(), "task");
    if ((fds <= fds0 + fdSlack && threads <= threads0 + threadSlack) || std::chrono::steady_clock::now() > deadline)
      break;
    std::this_thread::sleep_for(200ms);
  }
  RecordProperty("fds", std::to_string(fds0) + " -> peak " + std::to_string(peakFds) + " -> " + std::to_string(fds));
  RecordProperty("threads", std::to_string(threads0) + " -> " + std::to_string(threads));
  EXPECT_LE(fds, fds0 + fdSlack) << "descriptors left behind";
  EXPECT_LE(threads, threads0 + threadSlack)
      << "threads left behind: before " << names0 << "; after " << vtest::fault::threadNames(eng.pid());
  EXPECT_TRUE(eng.running());
  EXPECT_TRUE(eng.status(sw.t.ihHex).info);
}

// SIGTERM while ten players are mid-body: every body ends short, the process
// exits with status 0 and the cache folder is gone.
TEST_F(Faults, SigtermDuringTenStreamsEndsThemShortAndCleansUp) {
  const std::int64_t size = 64 << 20;
  LtSwarm sw("term.mkv", size, 256 << 10);
  sw.seed({.ip = "127.0.0.2", .uploadLimit = 1 << 20});
  Engine eng;
  ASSERT_TRUE(eng.ok()) << eng.diagnostics();
  const auto target = eng.streamTarget(sw.t.ihHex, {sw.tracker->httpAnnounce()});
  const std::string want = vtest::readFileRange(sw.source(), 0, 64 << 10);

  std::vector<std::future<Stream>> opening;
  for (int i = 0; i < 10; ++i) {
    std::vector<std::string> h;
    if (i > 0) h.push_back("Range: bytes=" + std::to_string(static_cast<std::uint64_t>(i) * (5 << 20)) + "-");
    opening.push_back(std::async(std::launch::async, [&, h] { return Stream::open(eng.port(), target, h, 60s); }));
  }
  std::vector<Stream> streams;
  for (auto& f : opening) streams.push_back(f.get());
  for (std::size_t i = 0; i < streams.size(); ++i) {
    ASSERT_EQ(streams[i].head().status, i == 0 ? 200 : 206) << streams[i].head().error << "\n" << eng.diagnostics();
    auto got = streams[i].read(16 << 10, 60s);
    ASSERT_EQ(got.size(), 16u << 10) << "stream " << i;
    if (i == 0) {
      EXPECT_TRUE(got == want.substr(0, got.size()));
    }
  }
  ASSERT_TRUE(fs::exists(eng.cacheDir()));

  eng.signal(SIGTERM);
  auto ex = eng.wait(60s);
  ASSERT_TRUE(ex) << "no exit after SIGTERM\n" << eng.diagnostics();
  EXPECT_TRUE(ex->exited && ex->code == 0) << ex->signal;
  for (std::size_t i = 0; i < streams.size(); ++i) {
    streams[i].readRest(10s);
    EXPECT_LT(streams[i].received(), streams[i].length()) << "stream " << i << " should have ended short";
    EXPECT_TRUE(streams[i].waitClosed(5s)) << "stream " << i;
  }
  EXPECT_FALSE(fs::exists(eng.cacheDir())) << "the cache folder outlived the stop";
  EXPECT_TRUE(fs::exists(eng.root()));
}
