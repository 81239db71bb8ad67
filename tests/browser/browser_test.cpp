// The engine as a real browser meets it: Debian's chromium, driven by
// playwright-core (tests/browser/play.mjs), plays a torrent's video from a
// loopback swarm on a page of a local development origin, seeks into it, and
// reads the status route with fetch; a page of an origin outside the allow-list
// must not be able to read that reply.
//
// Run inside a network namespace with loopback only (chromium included):
//   unshare -n sh -c 'ip link set lo up; exec ./browser_tests'
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <fstream>
#include <vector>

#include "tests/support/process_util.hpp"
#include "tests/support/swarm.hpp"

namespace {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;
using namespace std::chrono_literals;

const std::string kChromium = "/usr/bin/chromium";

std::string browserDir() { return std::string(VORNEX_SOURCE_DIR) + "/tests/browser"; }

std::string missingTool() {
  if (::access(kChromium.c_str(), X_OK) != 0) return kChromium + " is not installed (apt-get install chromium)";
  if (!fs::exists(browserDir() + "/node_modules/playwright-core/package.json"))
    return "tests/browser/node_modules is missing (scripts/setup.sh --test runs npm ci there)";
  return "";
}

// python3's static file server on 127.0.0.1 for the page and its script; the
// browser reaches it under the names it is given, all mapped to loopback.
class PageServer {
 public:
  explicit PageServer(const std::string& dir = browserDir()) {
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      port_ = vtest::freePort("127.0.0.1");
      vtest::SpawnOptions so;
      so.cwd = dir;
      so.stderrFile = log_.path() + "/http.log";
      proc_ = vtest::Subprocess({"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port_)}, so);
      for (int i = 0; i < 100 && !ready_ && proc_.running(); ++i) {
        ready_ = vtest::tcpAccepting("127.0.0.1", port_);
        if (!ready_) std::this_thread::sleep_for(50ms);
      }
      if (!ready_) proc_.kill();
    }
  }
  ~PageServer() {
    if (proc_.pid() > 0) proc_.kill();
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }

 private:
  vtest::TempDir log_;
  vtest::Subprocess proc_;
  uint16_t port_ = 0;
  bool ready_ = false;
};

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

TEST(Browser, PlaysSeeksAndReadsStatusFromAllowedOriginOnly) {
  if (auto why = missingTool(); !why.empty()) {
    std::cout << "[ SKIPPED  ] browser test: " << why << std::endl;
    GTEST_SKIP() << why;
  }

  vtest::LoopbackSwarm swarm;
  // H.264 + AAC in MP4 with the index first: Debian's chromium plays it (it
  // also plays VP9 + Opus in WebM), and the player can start from the head of
  // the file without reading its end.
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
  vtest::EngineProcess engine({"-dir", cache.path(), "-reserve-mb", "0"});
  ASSERT_TRUE(engine.base().has_value()) << "line: " << engine.line() << "\n" << engine.stderrText();

  PageServer pages;
  ASSERT_TRUE(pages.ready()) << "python3 -m http.server did not start";

  const std::string port = std::to_string(pages.port());
  const std::string shotDir = std::string(VORNEX_BUILD_DIR) + "/browser";
  fs::create_directories(shotDir);
  const std::string shot = shotDir + "/playing.png";
  fs::remove(shot);

  // The demo's player page, as scripts/demo.sh serves it: its own folder
  // with a config.js naming the engine and the torrent.
  vtest::TempDir playerDir;
  fs::copy_file(std::string(VORNEX_SOURCE_DIR) + "/examples/player/index.html", playerDir.path() + "/index.html");
  {
    std::ofstream cfg(playerDir.path() + "/config.js");
    cfg << "window.VORNEX = { base: \"" << engine.base()->url << "\", ih: \"" << t.infoHash << "\", trackers: [\""
        << swarm.httpAnnounce() << "\"] };\n";
  }
  PageServer playerPages(playerDir.path());
  ASSERT_TRUE(playerPages.ready()) << "python3 -m http.server did not start for the player page";
  const std::string playerShot = shotDir + "/player.png";
  fs::remove(playerShot);

  PlayRun p = runPlayer({"--base=" + engine.base()->url, "--ih=" + t.infoHash, "--tr=" + swarm.httpAnnounce(),
                         "--page=http://localhost:" + port + "/page.html",
                         "--refused=http://localhost.test:" + port + "/page.html", "--shot=" + shot,
                         "--player=http://localhost:" + std::to_string(playerPages.port()) + "/index.html",
                         "--player-shot=" + playerShot, "--timeout-ms=150000"},
                        180s);
  std::cout << "play.mjs: " << p.line << std::endl;
  const std::string diag = "exit " + std::to_string(p.run.status.code) + (p.run.timedOut ? " (timed out)" : "") +
                           "\nstdout: " + p.run.out + "\nstderr: " + p.run.err.substr(0, 4000) +
                           "\nengine stderr (tail): " +
                           [&] {
                             std::string s = engine.stderrText();
                             return s.size() > 4000 ? s.substr(s.size() - 4000) : s;
                           }();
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
  EXPECT_GT(r.get<double>("player.currentTime", 0), 1.0) << p.line;
  EXPECT_GE(r.get<int>("player.peers", 0), 1) << p.line;
  EXPECT_GT(r.get<double>("player.progress", 0), 0) << p.line;
  EXPECT_TRUE(fs::exists(playerShot) && fs::file_size(playerShot) > 0) << playerShot;
  std::cout << "start to playing: " << r.get<std::string>("startToPlayingMs", "?")
            << " ms; seek to seeked: " << r.get<std::string>("seekToSeekedMs", "?")
            << " ms; received before the seek: " << readAtSeek << " of " << t.totalSize << " bytes; chromium " << r.get<std::string>("browser", "?") << "; screenshots " << shot << ", " << playerShot << std::endl;
}

}  // namespace
