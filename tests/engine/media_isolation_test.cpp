// Media from a swarm is untrusted: the worker that reads it runs confined, a
// worker that crashes, hangs or floods ends its own request only, and a
// worker whose request goes is killed. Meanwhile the engine serves others.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "tests/engine/engine_fixture.hpp"
#include "tests/support/media.hpp"

using namespace std::chrono_literals;

namespace {

class MediaIsolation : public vtest::EngineTest {
 protected:
  std::string script(const std::string& name, const std::string& body) {
    std::string p = root.path() + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::string readFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // What a worker was started to do: its first argument ("wait" while idle,
  // "busy" once an idle one got its request).
  std::string role(pid_t pid) {
    std::string cmd = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    auto at = cmd.find('\0');
    if (at == std::string::npos) return {};
    return cmd.substr(at + 1, cmd.find('\0', at + 1) - at - 1);
  }
  // The processes this test's engine has running now for requests (workers,
  // or the stand-ins of a test; nothing else here starts processes that
  // outlive a call). Idle workers and zombies only when asked.
  std::vector<pid_t> workers(bool idleToo = false, bool zombiesToo = false) {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = readFile(e.path().string() + "/stat");
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) != 2 || ppid != ::getpid()) continue;
      if ((state != 'Z' || zombiesToo) && (idleToo || role(std::stoi(name)) != "wait")) out.push_back(std::stoi(name));
    }
    return out;
  }
};

std::string videoFile(int seconds = 4) {
  vtest::TempDir dir;
  std::string p = dir.path() + "/v.mkv";
  vtest::makeFixture(p, vtest::Fixture::mkvH264Ac3Srt, seconds);
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// A probe whose bytes do not come waits in a worker that holds no right to
// open a socket or run a program and has its memory and CPU capped; the
// engine serves another stream meanwhile, and the worker is gone once the
// client hangs up.
TEST_F(MediaIsolation, WaitingWorkerIsConfinedAndEndsWithItsRequest) {
  start(p2p::Options{3, 0, 30});
  const std::string video = videoFile();
  auto t = admit(vtest::hexOf(1), "film.mkv", {{"film.mkv", video}}, false);
  t->makeAvailable(0, 4096);  // the head only: the probe waits for the rest
  auto other = admit(vtest::hexOf(2), "other.bin", {{"other.bin", std::string(100000, 'x')}});

  auto probe = std::async(std::launch::async, [&] {
    return vtest::httpRequest(port, vtest::getRequest(path("probe", "ih=" + vtest::hexOf(1))), false, 4s);
  });
  std::vector<pid_t> ws;
  ASSERT_TRUE(vtest::eventually([&] { return !(ws = workers()).empty(); }, 10s)) << "no worker started";
  // It was started ahead, while the request waited for the torrent.
  EXPECT_EQ(role(ws[0]), "busy");
  // Read once it has confined itself, right after it starts.
  std::string status;
  vtest::eventually([&] {
    status = readFile("/proc/" + std::to_string(ws[0]) + "/status");
    return status.find("Seccomp:\t2") != std::string::npos;
  });
  const std::string limits = readFile("/proc/" + std::to_string(ws[0]) + "/limits");
  EXPECT_NE(status.find("Seccomp:\t2"), std::string::npos) << status;
  EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos) << status;
  EXPECT_TRUE(std::regex_search(limits, std::regex("Max cpu time +120 +125 +seconds"))) << limits;
#ifndef VORNEX_SANITIZED
  EXPECT_TRUE(std::regex_search(limits, std::regex("Max address space +1073741824 +1073741824 +bytes"))) << limits;
#endif
  // The engine is not held up by the waiting worker.
  auto r = get("stream", "ih=" + vtest::hexOf(2));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 100000u);

  // The client's 4 s are up: it hangs up, and the worker goes with it.
  auto gone = probe.get();
  EXPECT_EQ(gone.status, 0) << "the probe should still have been waiting";
  EXPECT_TRUE(vtest::eventually([&] { return workers().empty(); }, 10s)) << "the worker outlived its request";

  // Once the bytes are there, the same file probes.
  t->makeAllAvailable();
  auto ok = get("probe", "ih=" + vtest::hexOf(1));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(ok.body.find("\"codec\":\"ac3\""), std::string::npos) << ok.body;
}

// Workers started ahead of need wait already confined; one killed while it
// waits costs no request (it is reaped and another serves); the engine's
// close ends the idle ones and leaves no process behind, not even a zombie.
TEST_F(MediaIsolation, IdleWorkersWaitConfinedAndEndWithTheEngine) {
  start(p2p::Options{3, 0, 30});
  const std::string video = videoFile();
  admit(vtest::hexOf(30), "a.mkv", {{"a.mkv", video}});
  admit(vtest::hexOf(31), "b.mkv", {{"b.mkv", video}});
  EXPECT_TRUE(workers(true, true).empty()) << "an engine not asked for media starts no worker";
  auto first = get("probe", "ih=" + vtest::hexOf(30));
  ASSERT_EQ(first.status, 200) << first.body;
  std::vector<pid_t> idle;
  ASSERT_TRUE(vtest::eventually([&] { return (idle = workers(true)).size() == 2; }, 10s)) << idle.size();
  for (pid_t pid : idle) {
    EXPECT_EQ(role(pid), "wait");
    std::string status;
    vtest::eventually([&] {
      status = readFile("/proc/" + std::to_string(pid) + "/status");
      return status.find("Seccomp:\t2") != std::string::npos;
    });
    EXPECT_NE(status.find("Seccomp:\t2"), std::string::npos) << status;
    EXPECT_NE(status.find("NoNewPrivs:\t1"), std::string::npos) << status;
  }
  ::kill(idle[0], SIGKILL);
  ASSERT_TRUE(vtest::eventually([&] { return workers(true, true).size() == 2 && workers(true).size() == 1; }, 5s));
  auto second = get("probe", "ih=" + vtest::hexOf(31));
  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_NE(second.body.find("\"codec\":\"ac3\""), std::string::npos) << second.body;
  engine->Close();
  EXPECT_TRUE(workers(true, true).empty()) << "the engine's close left a worker or a zombie";
}

// Once a file is probed, a reader fetches its first two segments' bytes (a
// player asks for them next); it goes once the player asks for a segment past
// them, and with the engine.
TEST_F(MediaIsolation, ProbeFetchesTheFirstSegmentsUntilThePlayerIsPastThem) {
  start(p2p::Options{3, 0, 30});
  auto t = admit(vtest::hexOf(40), "film.mkv", {{"film.mkv", videoFile(12)}});
  const std::string q = "ih=" + vtest::hexOf(40) + "&v=0&a=-1&am=copy";
  ASSERT_EQ(get("probe", "ih=" + vtest::hexOf(40)).status, 200);
  auto open = t->readaheads();
  ASSERT_EQ(open.size(), 1u) << "no prefetch after the probe";
  EXPECT_EQ(open[0].first, 1) << "a prefetch waits on blocks, not on hash checks";
  // From the first segment's keyframe to the third's: about 8 of 12 s.
  std::int64_t size = static_cast<std::int64_t>(videoFile(12).size());
  EXPECT_GT(open[0].second, size / 2);
  EXPECT_LT(open[0].second, size);
  // Playlists and the init segment leave it; a segment past the first two
  // ends it.
  auto playlist = get("hls/media.m3u8", q);
  ASSERT_EQ(playlist.status, 200);
  ASSERT_NE(playlist.body.find("&n=2\n"), std::string::npos) << playlist.body;
  ASSERT_EQ(get("hls/init.mp4", q).status, 200);
  EXPECT_EQ(t->openReaders(), 1);
  ASSERT_EQ(get("hls/seg.m4s", q + "&n=2").status, 200);
  EXPECT_TRUE(vtest::eventually([&] { return t->openReaders() == 0; }, 5s)) << t->openReaders();

  // Another file's, closed with the engine.
  auto other = admit(vtest::hexOf(41), "film.mkv", {{"film.mkv", videoFile(12)}});
  ASSERT_EQ(get("probe", "ih=" + vtest::hexOf(41)).status, 200);
  EXPECT_EQ(other->openReaders(), 1);
  engine->Close();
  EXPECT_EQ(other->openReaders(), 0);
}

// A segment that starts at the file's last keyframe reads its bytes once: the
// Matroska demuxer, seeking there, would otherwise read to the end looking
// for a later keyframe and then read it all again. 14 s with a keyframe
// every 2 s: the last segment is the 2 s from the last keyframe, half the 4 s
// of the one before.
TEST_F(MediaIsolation, LastSegmentReadsItsBytesOnce) {
  start(p2p::Options{3, 0, 30});
  admit(vtest::hexOf(50), "film.mkv", {{"film.mkv", videoFile(14)}});
  const std::string q = "ih=" + vtest::hexOf(50) + "&v=0&a=-1&am=copy";
  auto playlist = get("hls/media.m3u8", q);
  ASSERT_EQ(playlist.status, 200) << playlist.body;
  ASSERT_NE(playlist.body.find("&n=3\n"), std::string::npos) << playlist.body;
  ASSERT_EQ(playlist.body.find("&n=4\n"), std::string::npos) << playlist.body;
  auto before = get("hls/seg.m4s", q + "&n=2");
  auto last = get("hls/seg.m4s", q + "&n=3");
  ASSERT_EQ(before.status, 200);
  ASSERT_EQ(last.status, 200);
  auto bytes = [](const vtest::Reply& r) { return std::stoll("0" + r.header("vornex-source-bytes")); };
  EXPECT_LT(bytes(last), bytes(before) * 3 / 4) << bytes(last) << " against " << bytes(before);
}

// Workers that crash, print a flood, close their output and hang, or say
// why they failed: each ends its own request with a reply that says what
// happened and is reaped, and the engine serves the same torrent's stream
// afterwards.
struct Broken {
  const char* name;
  const char* body;  // the stand-in worker's shell script
  const char* says;
};

class BrokenWorker : public MediaIsolation, public ::testing::WithParamInterface<Broken> {};

TEST_P(BrokenWorker, EndsOnlyItsRequest) {
  mediaWorker = script(GetParam().name, GetParam().body);
  // A stand-in does its harm at once, idle or not: each is started for its
  // request.
  mediaIdle = 0;
  start();
  const std::string hex = vtest::hexOf(10);
  admit(hex, "film.mkv", {{"film.mkv", std::string(200000, 'v')}});
  auto r = get("probe", "ih=" + hex);
  EXPECT_EQ(r.status, 422) << r.body;
  EXPECT_NE(r.body.find(GetParam().says), std::string::npos) << r.body;
  auto s = get("stream", "ih=" + hex);
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body.size(), 200000u);
  EXPECT_TRUE(vtest::eventually([&] { return workers().empty(); }, 5s));
}

INSTANTIATE_TEST_SUITE_P(
    , BrokenWorker,
    ::testing::Values(Broken{"crash", "kill -s SEGV $$", "crashed (signal 11)"},
                      Broken{"flood", "exec yes vornex", "too large"},
                      Broken{"silent_hang", "exec >&- 2>&-; exec sleep 600", "did not exit"},
                      Broken{"complains", "echo 'vornex-media: not a media file: Invalid data' >&2; exit 2",
                             "not a media file: Invalid data"}),
    [](const ::testing::TestParamInfo<Broken>& i) { return std::string(i.param.name); });

// The real worker fed broken files: a Matroska header followed by garbage
// (refused, saying why), and a real video whose clusters are corrupted after
// its head, index intact, made into H.264 (the decoder meets the damage; the
// segment comes out or is refused, never more). The engine serves the same
// torrent's bytes afterwards and no worker is left.
TEST_F(MediaIsolation, RealWorkerEndsItsRequestOnABrokenFile) {
  start(p2p::Options{3, 0, 30});
  std::string garbage = "\x1a\x45\xdf\xa3";
  for (unsigned i = 0; garbage.size() < 300000; ++i) garbage += static_cast<char>((i * 7919 + 13) & 0xff);
  std::string broken = videoFile();
  for (std::size_t i = 64 * 1024; i < broken.size() * 3 / 4; i += 997) broken[i] = static_cast<char>(broken[i] ^ 0x5a);
  struct Case {
    int n;
    std::string bytes;
    const char* route;
    const char* query;
    std::set<int> statuses;
    const char* says;
  } cases[] = {
      {20, garbage, "probe", "", {422}, "not a media file"},
      {21, broken, "hls/seg.m4s", "&v=0&a=-1&am=h264&n=0", {200, 422}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    const std::string hex = vtest::hexOf(c.n);
    admit(hex, "film.mkv", {{"film.mkv", c.bytes}});
    auto r = get(c.route, "ih=" + hex + c.query);
    EXPECT_TRUE(c.statuses.count(r.status)) << r.status << " " << r.body;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
    auto s = get("stream", "ih=" + hex);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.body.size(), c.bytes.size());
    EXPECT_TRUE(vtest::eventually([&] { return workers().empty(); }, 5s));
  }
}
