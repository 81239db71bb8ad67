// The engine as real clients meet it. Two browsers, Debian's chromium (driven
// by playwright-core) and firefox-esr (over WebDriver BiDi by puppeteer-core),
// run the same page (tests/browser/play.mjs): each plays a torrent's video from
// a loopback swarm on a page of a local development origin, seeks into it, and
// reads the status route with fetch; a page of an origin outside the
// allow-list must not be able to read that reply. An external player, mpv,
// plays a stream from halfway and from 90 % to its end.
//
// Every client goes through a logging proxy, so the test prints which requests
// it made and what it took of each reply; once it has gone, the engine must
// hold no connection and no more descriptors or threads than before it came.
//
// Run inside a network namespace with loopback only (the clients included):
//   unshare -n sh -c 'ip link set lo up; exec ./browser_tests'
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/browser/clients.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/media.hpp"
#include "tests/support/process_util.hpp"
#include "tests/support/swarm.hpp"

namespace {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;
using namespace std::chrono_literals;
using vtest::clients::browserDir;
using vtest::clients::Footprint;
using vtest::clients::LogProxy;
using vtest::clients::PageServer;
using vtest::clients::Request;

struct BrowserKind {
  std::string name;        // play.mjs --browser=
  std::string executable;  // Debian's package installs it here
  std::string driver;      // the npm package that drives it
  std::string suffix;      // of the screenshots' names
  // Also plays the demo's player page and takes the README's screenshot of
  // it. One browser does: that page waits for a live peer count, which a
  // browser that reads the whole short video at once may finish too early
  // to show.
  bool demo = false;
};

const BrowserKind kChromium{"chromium", "/usr/bin/chromium", "playwright-core", "", true};
const BrowserKind kFirefox{"firefox", "/usr/bin/firefox-esr", "puppeteer-core", "-firefox", false};

std::string missingTool(const BrowserKind& b) {
  if (::access(b.executable.c_str(), X_OK) != 0)
    return b.executable + " is not installed (scripts/setup.sh --test installs it)";
  if (!fs::exists(browserDir() + "/node_modules/" + b.driver + "/package.json"))
    return "tests/browser/node_modules/" + b.driver + " is missing (scripts/setup.sh --test runs npm ci there)";
  return "";
}

struct PlayRun {
  vtest::RunResult run;
  std::string line;  // the JSON result line
  pt::ptree result;
  bool parsed = false;
};

PlayRun runPlayer(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  PlayRun p;
  std::vector<std::string> argv = {"node", browserDir() + "/play.mjs"};
  argv.insert(argv.end(), args.begin(), args.end());
  p.run = vtest::run(argv, timeout);
  std::istringstream lines(p.run.out);
  for (std::string l; std::getline(lines, l);)
    if (!l.empty() && l.front() == '{') p.line = l;
  if (p.line.empty()) return p;
  try {
    std::istringstream in(p.line);
    pt::read_json(in, p.result);
    p.parsed = true;
  } catch (const std::exception&) {
  }
  return p;
}

std::string tail(const std::string& s, size_t n = 4000) { return s.size() > n ? s.substr(s.size() - n) : s; }

// The engine's footprint with nothing held, and after a warm-up.
struct Baseline {
  Footprint idle, warm;
};

// Brings the engine's BitTorrent client to its working size before a client
// comes: another torrent added and read whole by three readers at once at
// full speed, so its peer sockets, file handles and disk threads exist. The
// client's own torrent is still added by the client's first request.
Baseline warmUp(vtest::LoopbackSwarm& swarm, vtest::EngineProcess& engine) {
  Baseline b;
  b.idle = Footprint::of(engine.proc().pid());
  const uint64_t size = 16 << 20;
  const vtest::Torrent& w = swarm.makeRandomTorrent("warm-up.bin", size, 16, 7);
  swarm.addAria2Seeder(w);
  const std::string target = engine.base()->path("stream") + "?ih=" + w.infoHash + "&tr=" +
                             vtest::urlEncode(swarm.httpAnnounce());
  std::vector<vtest::http::Response> rs(3);
  std::vector<std::thread> readers;
  for (auto& r : rs) readers.emplace_back([&] { r = vtest::http::get(engine.base()->port, target, {}, 90s); });
  for (auto& th : readers) th.join();
  for (auto& r : rs) {
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body.size(), size);
  }
  std::this_thread::sleep_for(1s);
  b.warm = Footprint::of(engine.proc().pid());
  return b;
}

// The engine's media workers started ahead of need, waiting for a request:
// its children whose first argument is "wait".
int idleMediaWorkers(pid_t engine) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream statIn(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(statIn)), {});
    auto close = stat.rfind(')');
    int ppid = 0;
    char state = 0;
    if (close == std::string::npos || std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) != 2 ||
        ppid != engine || state == 'Z')
      continue;
    std::ifstream cmdIn(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(cmdIn)), {});
    auto at = cmd.find('\0');
    if (at != std::string::npos && cmd.compare(at + 1, 5, std::string("wait\0", 5)) == 0) ++n;
  }
  return n;
}

// After the client has gone: no connection left on the engine's port, its
// descriptors back near the warm-up's (a little slack for the BitTorrent
// client's peer sockets and file handles of one more torrent), and no more
// threads than its pools hold. The client's disk pool grows with its queue
// of jobs up to aio_threads + hashing_threads (10 + 1 by default) and gives
// threads back only after a minute idle, so how far it grew depends on the
// moment; the ceiling is the idle engine's count plus that whole pool (or
// the warm-up's count, when that is higher), which a thread kept per
// request or reader would pass. A media worker waiting for its request
// (started once the client probed) holds four: its byte socket, stdout,
// stderr and the socket its request comes on.
void expectNothingLeft(vtest::EngineProcess& engine, const Baseline& before, const std::string& who) {
  const int diskPool = 11;
  const int idle = idleMediaWorkers(engine.proc().pid());
  const int maxFds = before.warm.fds + 6 + 4 * idle;
  const int maxThreads = std::max(before.warm.threads + 2, before.idle.threads + diskPool);
  auto s = vtest::clients::waitSettled(engine.proc().pid(), engine.base()->port, maxFds, maxThreads);
  std::cout << who << " gone: " << s.connections << " connections held; descriptors " << before.warm.fds << " -> "
            << s.now.fds << ", threads " << before.idle.threads << " idle, " << before.warm.threads
            << " after the warm-up -> " << s.now.threads << "; " << idle << " media workers waiting" << std::endl;
  EXPECT_EQ(s.connections, 0) << who << " left connections open on the engine";
  EXPECT_LE(s.now.fds, maxFds) << who << " left descriptors behind";
  EXPECT_LE(s.now.threads, maxThreads)
      << who << " left threads behind: before " << before.warm.threadNames << "; after " << s.now.threadNames;
  EXPECT_TRUE(engine.proc().running());
}

// Every request the client made was answered with the file or a part of it
// (or the status JSON), never an error.
void expectAllServed(const std::vector<Request>& rs, const std::string& who) {
  for (const auto& r : rs)
    EXPECT_TRUE(r.status == 200 || r.status == 206 || r.status == 304) << who << ": " << r.describe();
}

// Whether a stream request asked for a range starting in [lo, hi).
bool rangeStartsWithin(const std::vector<Request>& rs, long long lo, long long hi) {
  for (const auto& r : rs)
    if (r.route.rfind("stream", 0) == 0 && r.rangeStart() >= lo && r.rangeStart() < hi) return true;
  return false;
}

void PrintTo(const BrowserKind& b, std::ostream* os) { *os << b.name; }

class Browser : public ::testing::TestWithParam<BrowserKind> {};

TEST_P(Browser, PlaysSeeksAndReadsStatusFromAllowedOriginOnly) {
  const BrowserKind& b = GetParam();
  if (auto why = missingTool(b); !why.empty()) {
    std::cout << "[ SKIPPED  ] browser test: " << why << std::endl;
    GTEST_SKIP() << why;
  }

  vtest::LoopbackSwarm swarm;
  // H.264 + AAC in MP4 with the index first: both browsers play it (Debian's
  // firefox-esr through the system's libavcodec), and the player can start
  // from the head of the file without reading its end.
  vtest::VideoOptions video;
  video.container = "mp4";
  video.seconds = 20;
  video.width = 640;
  video.height = 360;
  const vtest::Torrent& t = swarm.makeVideoTorrent("clip.mp4", video, 16);
  // Capped at about twice the video's bitrate: playback keeps up, yet the
  // seek target is still missing when the player jumps there.
  vtest::SeederOptions seeder;
  seeder.uploadKiB = 512;
  swarm.addAria2Seeder(t, seeder);

  vtest::TempDir cache;
  // Room for the warm-up's torrent, this one and the demo's.
  vtest::EngineProcess engine({"-dir", cache.path(), "-reserve-mb", "0", "-keep", "3"});
  ASSERT_TRUE(engine.base().has_value()) << "line: " << engine.line() << "\n" << engine.stderrText();
  const Baseline before = warmUp(swarm, engine);
  ASSERT_FALSE(HasFailure());

  LogProxy proxy(engine.base()->port, engine.base()->url);
  ASSERT_TRUE(proxy.ready()) << "the logging proxy did not start";
  PageServer pages;
  ASSERT_TRUE(pages.ready()) << "python3 -m http.server did not start";

  const std::string port = std::to_string(pages.port());
  const std::string shotDir = std::string(VORNEX_BUILD_DIR) + "/browser";
  fs::create_directories(shotDir);
  const std::string shot = shotDir + "/playing" + b.suffix + ".png";
  fs::remove(shot);

  // The demo's player page, as scripts/demo.sh serves it: its own folder
  // with a config.js naming the engine and a torrent of its own, still
  // downloading when the page opens (a finished one has no peers to show).
  const vtest::Torrent& d = b.demo ? swarm.makeVideoTorrent("demo.mp4", video, 16) : t;
  if (b.demo) swarm.addAria2Seeder(d, seeder);
  vtest::TempDir playerDir;
  fs::copy_file(std::string(VORNEX_SOURCE_DIR) + "/examples/player/index.html", playerDir.path() + "/index.html");
  fs::copy_file(browserDir() + "/node_modules/hls.js/dist/hls.min.js", playerDir.path() + "/hls.min.js");
  {
    std::ofstream cfg(playerDir.path() + "/config.js");
    cfg << "window.VORNEX = { base: \"" << proxy.base() << "\", ih: \"" << d.infoHash << "\", trackers: [\""
        << swarm.httpAnnounce() << "\"] };\n";
  }
  PageServer playerPages(playerDir.path());
  ASSERT_TRUE(playerPages.ready()) << "python3 -m http.server did not start for the player page";
  const std::string playerShot = shotDir + "/player" + b.suffix + ".png";
  fs::remove(playerShot);

  std::vector<std::string> args = {"--browser=" + b.name, "--base=" + proxy.base(), "--ih=" + t.infoHash,
                                   "--tr=" + swarm.httpAnnounce(), "--page=http://localhost:" + port + "/page.html",
                                   "--refused=http://localhost.test:" + port + "/page.html", "--shot=" + shot,
                                   "--timeout-ms=150000"};
  if (b.demo) {
    args.push_back("--player=http://localhost:" + std::to_string(playerPages.port()) + "/index.html");
    args.push_back("--player-shot=" + playerShot);
  }
  PlayRun p = runPlayer(args, 180s);
  std::cout << "play.mjs: " << p.line << std::endl;

  // From the engine's side, whatever the page saw: every request was served,
  // and the browser's hang-ups and abandoned bodies left nothing behind once
  // it closed.
  proxy.stop();
  const auto requests = proxy.requests();
  std::cout << b.name << " asked the engine:\n" << vtest::clients::summarize(requests) << std::flush;
  expectAllServed(requests, b.name);
  expectNothingLeft(engine, before, b.name);
  const std::string diag = "exit " + std::to_string(p.run.status.code) + (p.run.timedOut ? " (timed out)" : "") +
                           "\nstdout: " + p.run.out + "\nstderr: " + p.run.err.substr(0, 4000) +
                           "\nengine stderr (tail): " + tail(engine.stderrText());
  ASSERT_TRUE(p.parsed) << diag;
  const pt::ptree& r = p.result;
  ASSERT_EQ(r.get<std::string>("ok", ""), "true") << "failed at " << r.get<std::string>("step", "?") << ": "
                                                   << r.get<std::string>("error", "") << "\n" << diag;

  // The allowed page read status replies, and they described this torrent.
  EXPECT_GT(r.get<int>("statusOk", 0), 0);
  EXPECT_EQ(r.get<std::string>("lastStatus.known", ""), "true");
  EXPECT_EQ(r.get<std::string>("sawInfo", ""), "true");
  EXPECT_GE(r.get<int>("maxPeers", 0), 1);
  EXPECT_GE(r.get<int>("maxSeeds", 0), 1);
  EXPECT_GT(r.get<long long>("maxRead", 0), 0);
  EXPECT_LE(r.get<long long>("maxRead", 0), static_cast<long long>(t.totalSize));

  // Real decoding: the frame size is the encoded one and the clock ran past
  // the seek target, which lies at 80% of the duration.
  EXPECT_EQ(r.get<int>("videoWidth", 0), video.width);
  EXPECT_EQ(r.get<int>("videoHeight", 0), video.height);
  const double duration = r.get<double>("duration", 0);
  EXPECT_NEAR(duration, video.seconds, 1.0);
  EXPECT_NEAR(r.get<double>("seekTo", 0), 0.8 * duration, 0.01);
  EXPECT_GE(r.get<double>("currentTime", 0), r.get<double>("seekTo", 0) + 0.5);
  const long long readAtSeek = r.get<long long>("readAtSeek", -1);

  // The refused origin's fetch rejected although the engine answered it (the
  // same request in no-cors mode resolved with an opaque reply).
  EXPECT_EQ(r.get<std::string>("refused.cors", ""), "rejected") << p.line;
  EXPECT_EQ(r.get<std::string>("refused.opaque", ""), "true") << p.line;

  EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 0) << shot;

  // The demo's page played too, showing live progress from the status route.
  if (b.demo) {
    EXPECT_GT(r.get<double>("player.currentTime", 0), 1.0) << p.line;
    EXPECT_GE(r.get<int>("player.peers", 0), 1) << p.line;
    EXPECT_GT(r.get<double>("player.progress", 0), 0) << p.line;
    EXPECT_TRUE(fs::exists(playerShot) && fs::file_size(playerShot) > 0) << playerShot;
  }
  std::cout << "start to playing: " << r.get<std::string>("startToPlayingMs", "?")
            << " ms; seek to seeked: " << r.get<std::string>("seekToSeekedMs", "?")
            << " ms; received before the seek: " << readAtSeek << " of " << t.totalSize << " bytes; " << b.name
            << " " << r.get<std::string>("browser", "?") << "; screenshots " << shot << ", " << playerShot
            << std::endl;
}

INSTANTIATE_TEST_SUITE_P(, Browser, ::testing::Values(kChromium, kFirefox),
                         [](const ::testing::TestParamInfo<BrowserKind>& i) { return i.param.name; });

// Files a browser cannot take as they are, each played through the engine the
// way an application's page does (tests/browser/hls.mjs): the probe is asked
// with what the browser's MediaSource plays, and the plan's URL is played,
// through hls.js when the plan is HLS. Each plays, seeks to 70 %, shows a
// subtitle cue where it has subtitles, and has sound, measured on the decoded
// audio. A file without a keyframe index is refused with the reason.
class BrowserHls : public ::testing::TestWithParam<BrowserKind> {};

TEST_P(BrowserHls, EachFixturePlaysSeeksShowsSubtitlesWithSound) {
  const BrowserKind& b = GetParam();
  if (auto why = missingTool(b); !why.empty()) GTEST_SKIP() << why;
  if (!fs::exists(browserDir() + "/node_modules/hls.js/dist/hls.min.js"))
    GTEST_SKIP() << "tests/browser/node_modules/hls.js is missing (scripts/setup.sh --test runs npm ci there)";

  vtest::LoopbackSwarm swarm;
  vtest::TempDir cache;
  vtest::EngineProcess engine({"-dir", cache.path(), "-reserve-mb", "0", "-keep", "2"});
  ASSERT_TRUE(engine.base().has_value()) << "line: " << engine.line() << "\n" << engine.stderrText();
  PageServer pages;
  ASSERT_TRUE(pages.ready()) << "python3 -m http.server did not start";

  struct Case {
    const char* name;
    vtest::Fixture fixture;
    bool subtitles;      // a cue must show
    const char* mode;    // the plan: hls, direct or refuse
    bool sidecar = false;  // a windows-1252 .srt beside it, the only subtitles
  };
  const Case cases[] = {
      {"h264-ac3-srt.mkv", vtest::Fixture::mkvH264Ac3Srt, true, "hls"},
      {"hevc-aac-ass.mkv", vtest::Fixture::mkvHevcAacAss, true, "hls"},
      {"moov-at-end.mp4", vtest::Fixture::mp4MoovAtEnd, false, "direct"},
      {"no-cues.mkv", vtest::Fixture::mkvNoCues, false, "refuse"},
      {"h264-10bit.mkv", vtest::Fixture::mkvH264TenBit, true, "hls", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = swarm.dir() + "/" + c.name;
    vtest::makeFixture(file, c.fixture);
    const vtest::Torrent* t = nullptr;
    if (c.sidecar) {
      std::string srt = swarm.dir() + "/film.fr.srt";
      std::ofstream(srt, std::ios::binary) << "1\r\n00:00:00,500 --> 00:00:11,000\r\nCaf\xe9\r\n\r\n";
      t = &swarm.makeMultiFileTorrent("film", {{.path = c.name, .copyFrom = file}, {.path = "film.fr.srt", .copyFrom = srt}});
    } else {
      t = &swarm.addContent(file, 16);
    }
    swarm.addAria2Seeder(*t);
    std::vector<std::string> argv = {"node", browserDir() + "/hls.mjs", "--browser=" + b.name,
                                     "--page=http://localhost:" + std::to_string(pages.port()) + "/hls.html",
                                     "--base=" + engine.base()->url, "--ih=" + t->infoHash,
                                     "--tr=" + swarm.httpAnnounce(), std::string("--subs=") + (c.subtitles ? "1" : "0"),
                                     "--timeout-ms=150000"};
    auto run = vtest::run(argv, 180s);
    std::string line;
    std::istringstream lines(run.out);
    for (std::string l; std::getline(lines, l);)
      if (!l.empty() && l.front() == '{') line = l;
    std::cout << c.name << " in " << b.name << ": " << line << std::endl;
    pt::ptree r;
    try {
      std::istringstream in(line);
      pt::read_json(in, r);
    } catch (const std::exception&) {
      ADD_FAILURE() << "no result line\nstdout: " << run.out << "\nstderr: " << tail(run.err)
                    << "\nengine: " << tail(engine.stderrText());
      continue;
    }
    ASSERT_EQ(r.get<std::string>("ok", ""), "true")
        << "failed at " << r.get<std::string>("step", "?") << ": " << r.get<std::string>("error", "") << "\n"
        << line << "\nengine: " << tail(engine.stderrText());
    EXPECT_EQ(r.get<std::string>("mode", ""), c.mode) << line;
    if (std::string(c.mode) == "refuse") {
      EXPECT_NE(r.get<std::string>("reason", "").find("no keyframe index"), std::string::npos) << line;
      continue;
    }
    EXPECT_GE(r.get<double>("currentTime", 0), r.get<double>("seekTo", 1e9) + 0.5) << line;
    EXPECT_NEAR(r.get<double>("seekTo", 0), 0.7 * r.get<double>("duration", 0), 0.05) << line;
    EXPECT_GT(r.get<int>("videoWidth", 0), 0) << line;
    EXPECT_GT(r.get<double>("peakRms", 0), 0.01) << "no sound: " << line;
    if (c.subtitles) {
      EXPECT_FALSE(r.get_child("cues").empty()) << "no subtitle cue: " << line;
    }
    // The sidecar's windows-1252 text reached the page as UTF-8.
    if (c.sidecar && !r.get_child("cues").empty()) {
      EXPECT_EQ(r.get_child("cues").begin()->second.data(), "Caf\xc3\xa9") << line;
    }
  }
  EXPECT_TRUE(engine.proc().running());
}

INSTANTIATE_TEST_SUITE_P(, BrowserHls, ::testing::Values(kChromium, kFirefox),
                         [](const ::testing::TestParamInfo<BrowserKind>& i) { return i.param.name; });

// mpv as a user's external player: handed the stream URL, it starts halfway
// and at 90 % (each a range request into a file whose index sits at its end)
// and plays to the end without an error.
TEST(ExternalPlayer, MpvPlaysFromHalfwayAndNinetyPercentToTheEnd) {
  if (::access("/usr/bin/mpv", X_OK) != 0) {
    std::cout << "[ SKIPPED  ] mpv is not installed (scripts/setup.sh --test installs it)" << std::endl;
    GTEST_SKIP() << "mpv is not installed";
  }
  vtest::LoopbackSwarm swarm;
  // Matroska as ffmpeg writes it: the cues (its seek index) come last, so a
  // start past the beginning reads the file's end first.
  vtest::VideoOptions video;
  video.container = "mkv";
  video.seconds = 10;
  const vtest::Torrent& t = swarm.makeVideoTorrent("clip.mkv", video, 16);
  vtest::SeederOptions seeder;
  seeder.uploadKiB = 1024;
  swarm.addAria2Seeder(t, seeder);

  vtest::TempDir cache;
  vtest::EngineProcess engine({"-dir", cache.path(), "-reserve-mb", "0", "-keep", "2"});
  ASSERT_TRUE(engine.base().has_value()) << "line: " << engine.line() << "\n" << engine.stderrText();
  const Baseline before = warmUp(swarm, engine);
  ASSERT_FALSE(HasFailure());

  const std::string url = "/stream?ih=" + t.infoHash + "&tr=" + vtest::urlEncode(swarm.httpAnnounce());
  // Where the start lands, from the engine's side: a range request at the
  // key frame before it (one every two seconds), not just the index at the
  // file's end that mpv reads first.
  struct Case {
    std::string start;
    double lo, hi;  // of the file's size
  };
  const std::vector<Case> cases = {{"50%", 0.3, 0.6}, {"90%", 0.7, 0.95}};
  for (const auto& c : cases) {
    SCOPED_TRACE("--start=" + c.start);
    LogProxy proxy(engine.base()->port, engine.base()->url);
    ASSERT_TRUE(proxy.ready()) << "the logging proxy did not start";
    // Decoding as fast as the bytes come rather than in real time: the
    // same requests, in less of the suite's time.
    auto run = vtest::run({"mpv", "--no-config", "--vo=null", "--ao=null", "--untimed", "--ao-null-untimed",
                           "--start=" + c.start, "--network-timeout=60", "--msg-level=all=info", proxy.base() + url},
                          120s);
    proxy.stop();
    const auto requests = proxy.requests();
    std::cout << "mpv --start=" << c.start << " asked the engine:\n" << vtest::clients::summarize(requests)
              << std::flush;
    const std::string diag = "exit " + std::to_string(run.status.code) + (run.timedOut ? " (timed out)" : "") +
                             "\nmpv: " + tail(run.out + run.err) + "\nengine stderr (tail): " +
                             tail(engine.stderrText());
    EXPECT_TRUE(run.status.exited && run.status.code == 0) << diag;
    EXPECT_NE((run.out + run.err).find("(End of file)"), std::string::npos) << diag;
    expectAllServed(requests, "mpv");
    const auto size = static_cast<double>(t.totalSize);
    EXPECT_TRUE(rangeStartsWithin(requests, static_cast<long long>(c.lo * size), static_cast<long long>(c.hi * size)))
        << "no range request near the start\n" << vtest::clients::summarize(requests);
    expectNothingLeft(engine, before, "mpv --start=" + c.start);
  }
}

}  // namespace
