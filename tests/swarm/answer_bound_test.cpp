// A user's first minutes with two kept torrents, through the built binary and
// aria2 seeders on loopback: two torrents streamed whole, a short range of the
// first again, then a third torrent admitted, which evicts the first, while
// status requests ask who is held. Every request must be answered within a
// generous bound; one that is not fails with the step it was and the engine's
// log, since a request that waits behind another torrent's eviction, or for
// bytes already on disk, looks to the user like an engine that hangs.
//
// It starts the engine (DHT on) and peers: run it inside the private network
// namespace (scripts/in-netns.sh). Loop it to hunt a rare wait:
//   scripts/in-netns.sh build/tests/swarm_tests --gtest_filter='*AnswerBound*' --gtest_repeat=30
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/support/e2e_engine.hpp"
#include "tests/support/loopback_only.hpp"
#include "tests/support/swarm.hpp"

using namespace std::chrono_literals;
using vtest::e2e::Engine;
using vtest::e2e::Stream;

namespace {

// Long enough for any answer on loopback seeders; far shorter than the 75 s a
// torrent without peers may wait for its metadata.
constexpr auto kBound = 30s;

struct Variant {
  const char* name;
  // The first torrent's file has no extension: its type is sniffed from its
  // first bytes before any header goes out.
  bool sniffed;
  // The third torrent is asked for while the first one's range is still
  // being answered, not after.
  bool overlapping;
  // A player still holds A's whole-file reply, half read, when D evicts A:
  // that reply ends short, and nobody else waits for it.
  bool held = false;
};

std::string nowText() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char buf[32];
  std::strftime(buf, sizeof buf, "%H:%M:%S", std::localtime(&t));
  std::ostringstream out;
  out << buf << "." << (ms < 100 ? (ms < 10 ? "00" : "0") : "") << ms;
  return out.str();
}

// When each step was sent and answered, to set beside the engine's log.
class Steps {
 public:
  void note(const std::string& what) {
    std::lock_guard lk(mu_);
    text_ += nowText() + " " + what + "\n";
  }
  std::string text() {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class AnswerBound : public vtest::LoopbackOnlyTest, public ::testing::WithParamInterface<Variant> {};

}  // namespace

TEST_P(AnswerBound, EveryRequestIsAnsweredWhileAnEvictionRuns) {
  const Variant v = GetParam();
  vtest::LoopbackSwarm swarm;
  const auto& a = swarm.makeRandomTorrent(v.sniffed ? "alpha" : "alpha.mp4", (6u << 20) + 777, 16, 71);
  const auto& b = swarm.makeRandomTorrent("beta.mkv", 5u << 20, 16, 73);
  const auto& d = swarm.makeRandomTorrent("delta.webm", 3u << 20, 16, 79);
  swarm.addAria2Seeder(a);
  swarm.addAria2Seeder(b);
  swarm.addAria2Seeder(d);
  Engine eng({"-keep", "2"});
  ASSERT_TRUE(eng.ok()) << eng.diagnostics();
  const int port = eng.port();
  auto target = [&](const vtest::Torrent& t) { return eng.streamTarget(t.infoHash, {swarm.httpAnnounce()}); };

  Steps steps;
  const auto began = std::chrono::steady_clock::now();
  auto story = [&] { return "steps:\n" + steps.text() + "engine log:\n" + eng.log(); };

  // A whole body, each wait for the head and for every chunk bounded.
  auto whole = [&](const vtest::Torrent& t, const std::string& step) {
    steps.note(step + ": sent");
    auto s = Stream::open(port, target(t), {}, kBound);
    steps.note(step + ": head " + std::to_string(s.head().status));
    ASSERT_EQ(s.head().status, 200) << step << " got no answer in " << kBound.count() << " s: " << s.head().error
                                    << "\n" << story();
    ASSERT_EQ(s.length(), t.totalSize);
    std::string body;
    for (int i = 0; i < 1000 && body.size() < t.totalSize; ++i) {
      std::string chunk = s.read(1 << 20, kBound);
      if (chunk.empty()) break;
      body += chunk;
    }
    steps.note(step + ": body " + std::to_string(body.size()));
    ASSERT_EQ(body.size(), t.totalSize) << step << ": the body stalled\n" << story();
    EXPECT_TRUE(body == vtest::randomBytes(t.seed, 0, t.totalSize)) << step << ": wrong bytes";
  };
  auto status = [&](const vtest::Torrent& t, const std::string& step) {
    auto r = vtest::http::get(port, eng.statusTarget(t.infoHash), {}, kBound);
    EXPECT_EQ(r.status, 200) << step << " got no answer in " << kBound.count() << " s: " << r.error << "\n"
                             << story();
    return vtest::e2e::parseStatus(r.body);
  };

  whole(a, "A whole");
  if (HasFatalFailure()) return;
  whole(b, "B whole");
  if (HasFatalFailure()) return;

  auto rangeA = [&] {
    steps.note("A 0-9: sent");
    auto r = vtest::http::get(port, target(a), {"Range: bytes=0-9"}, kBound);
    steps.note("A 0-9: " + std::to_string(r.status));
    return r;
  };
  std::future<vtest::http::Response> early;
  if (v.overlapping) {
    early = std::async(std::launch::async, rangeA);
  } else {
    auto r = rangeA();
    ASSERT_EQ(r.status, 206) << "A 0-9 got no answer in " << kBound.count() << " s: " << r.error << "\n" << story();
    EXPECT_TRUE(r.body == vtest::randomBytes(a.seed, 0, 10));
  }

  std::optional<Stream> heldA;
  if (v.held) {
    steps.note("A held: sent");
    heldA.emplace(Stream::open(port, target(a), {}, kBound));
    steps.note("A held: head " + std::to_string(heldA->head().status));
    ASSERT_EQ(heldA->head().status, 200) << story();
    ASSERT_EQ(heldA->read(1 << 20, kBound).size(), 1u << 20) << story();
  }

  // D's admission evicts A (the oldest of the two held); meanwhile status
  // requests for all three, as a page polling its progress sends them.
  std::atomic<bool> admitted{false};
  auto polls = std::async(std::launch::async, [&] {
    int n = 0;
    for (; n < 300 && !admitted.load(); ++n) {
      for (const vtest::Torrent* t : {&a, &b, &d}) {
        const std::string step = std::string("status ") + (t == &a ? "A" : t == &b ? "B" : "D") + " #" +
                                 std::to_string(n);
        auto before = std::chrono::steady_clock::now();
        auto r = vtest::http::get(port, eng.statusTarget(t->infoHash), {}, kBound);
        if (r.status != 200 || std::chrono::steady_clock::now() - before > 2s)
          steps.note(step + ": " + std::to_string(r.status) + " " + r.error);
        if (r.status != 200) return step + " got no answer in " + std::to_string(kBound.count()) + " s: " + r.error;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::string();
  });
  steps.note("D: sent");
  auto sd = Stream::open(port, target(d), {}, kBound);
  steps.note("D: head " + std::to_string(sd.head().status));
  admitted = true;
  std::string pollFault = polls.get();
  EXPECT_EQ(pollFault, "") << story();
  if (v.overlapping) {
    // Evicted while it was being answered, A may be refused, come back as a
    // new torrent (evicting B in turn) or end short: any answer will do, and
    // what came of the range is right.
    auto r = early.get();
    EXPECT_NE(r.status, 0) << "A 0-9 got no answer in " << kBound.count() << " s: " << r.error << "\n" << story();
    if (r.status == 206 && r.complete) {
      EXPECT_TRUE(r.body == vtest::randomBytes(a.seed, 0, 10));
    }
  }
  if (heldA) {
    heldA->readRest(kBound);
    steps.note("A held: body " + std::to_string(heldA->received()));
    EXPECT_TRUE(heldA->waitClosed(kBound)) << "A's held reply did not end after its eviction\n" << story();
  }
  ASSERT_EQ(sd.head().status, 200) << "D got no answer in " << kBound.count() << " s: " << sd.head().error << "\n"
                                   << story();
  std::string body;
  for (int i = 0; i < 1000 && body.size() < d.totalSize; ++i) {
    std::string chunk = sd.read(1 << 20, kBound);
    if (chunk.empty()) break;
    body += chunk;
  }
  ASSERT_EQ(body.size(), d.totalSize) << "D's body stalled\n" << story();
  EXPECT_TRUE(body == vtest::randomBytes(d.seed, 0, d.totalSize));

  auto stA = status(a, "status A after"), stB = status(b, "status B after"), stD = status(d, "status D after");
  steps.note("status after: A " + stA.raw + " B " + stB.raw + " D " + stD.raw);
  EXPECT_TRUE(stD.info) << stD.raw;
  if (!v.overlapping) {
    EXPECT_FALSE(stA.known) << "A should have been evicted by D: " << stA.raw;
    EXPECT_TRUE(stB.known) << stB.raw;
  }
  // Slow but answered: not a failure, but worth seeing when hunting a wait.
  steps.note("stop: sent");
  auto ex = eng.stop();
  steps.note("stop: " + std::string(ex && ex->exited && ex->code == 0 ? "exited 0" : "failed"));
  if (HasFailure() || std::chrono::steady_clock::now() - began > 15s) std::cerr << "[ slow/failed ]\n" << story();
}

INSTANTIATE_TEST_SUITE_P(Swarm, AnswerBound,
                         ::testing::Values(Variant{"extension", false, false}, Variant{"sniffed", true, false},
                                           Variant{"overlapping", false, true},
                                           Variant{"sniffedOverlapping", true, true},
                                           Variant{"held", false, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });
