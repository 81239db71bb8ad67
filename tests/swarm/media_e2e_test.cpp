// The media routes through the built binary and its worker, against a real
// seeder on loopback: what a file holds (/probe), and HLS cut from its
// keyframe index, each segment checked the way a player depends on it.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <sstream>

#include "tests/support/e2e_engine.hpp"
#include "tests/support/fmp4.hpp"
#include "tests/support/loopback_only.hpp"
#include "tests/support/media.hpp"
#include "tests/support/subprocess.hpp"
#include "tests/support/swarm.hpp"

using namespace std::chrono_literals;
using vtest::e2e::Engine;

namespace {

using MediaE2E = vtest::LoopbackOnlyTest;

struct Playlist {
  std::vector<double> extinf;
  std::vector<std::string> uris;
  std::string map;
};

Playlist parsePlaylist(const std::string& text) {
  Playlist p;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("#EXTINF:", 0) == 0) p.extinf.push_back(std::stod(line.substr(8)));
    else if (line.rfind("#EXT-X-MAP:URI=\"", 0) == 0) p.map = line.substr(16, line.size() - 17);
    else if (!line.empty() && line[0] != '#') p.uris.push_back(line);
  }
  return p;
}

// The URIs of the master playlist: the main variant's, then each audio
// rendition's.
std::vector<std::string> masterUris(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  std::regex uri("URI=\"([^\"]+)\"");
  while (std::getline(in, line)) {
    std::smatch m;
    if (!line.empty() && line[0] != '#') out.insert(out.begin(), line);
    else if (line.rfind("#EXT-X-MEDIA:TYPE=AUDIO", 0) == 0 && std::regex_search(line, m, uri)) out.push_back(m[1]);
  }
  return out;
}

struct Session {
  Engine& eng;
  std::string base;  // "/<token>/hls/"

  vtest::http::Response get(const std::string& target, std::chrono::milliseconds t = 60s) {
    return vtest::http::get(eng.port(), target, {}, t);
  }
  std::string body(const std::string& target) {
    auto r = get(target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body << r.error;
    return r.body;
  }
};

std::string writeTemp(const std::string& dir, const std::string& name, const std::string& bytes) {
  std::string p = dir + "/" + name;
  std::FILE* f = std::fopen(p.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return p;
}

// Whether the first video packet of init + segment is a keyframe, by ffprobe.
bool startsOnKeyframe(const std::string& dir, const std::string& init, const std::string& seg) {
  std::string p = writeTemp(dir, "probe.mp4", init + seg);
  auto r = vtest::run({"ffprobe", "-v", "error", "-select_streams", "v", "-read_intervals", "%+#1", "-show_entries",
                       "packet=flags", "-of", "csv=p=0", p},
                      30s);
  return r.out.rfind("K", 0) == 0;
}

struct Case {
  const char* name;
  vtest::Fixture fixture;
  const char* caps;       // "" for the default
  const char* container;  // in the probe's JSON
  const char* mainCodecs; // the master playlist's CODECS
  const char* audioMode;  // the default audio rendition's am=
};

// Plays one rendition's playlist: every segment cold-equals-sequential; video
// segments start on a keyframe, at a decode time that is the sum of the
// EXTINFs before it. Returns each segment's first presentation time in seconds.
std::vector<double> checkRendition(Session& s, const std::string& dir, const std::string& uri, bool video) {
  std::vector<double> starts;
  Playlist pl = parsePlaylist(s.body(s.base + uri));
  EXPECT_GE(pl.uris.size(), 3u) << uri;
  if (pl.uris.size() < 3) return starts;
  // Cold: a segment past the middle is the first one made.
  std::size_t cold = pl.uris.size() * 7 / 10;
  std::string coldBytes = s.body(s.base + pl.uris[cold]);
  std::string init = s.body(s.base + pl.map);
  auto scales = vtest::fmp4::timescales(init);
  EXPECT_EQ(scales.size(), 1u) << "one track per rendition";
  if (scales.size() != 1) return starts;
  std::string all = init;
  double sum = 0;
  std::uint64_t first = 0;
  for (std::size_t i = 0; i < pl.uris.size(); ++i) {
    std::string seg = s.body(s.base + pl.uris[i]);
    all += seg;
    if (i == cold) EXPECT_EQ(seg, coldBytes) << "segment " << i << " made cold differs from in sequence";
    auto dts = vtest::fmp4::decodeTimes(seg);
    EXPECT_EQ(dts.size(), 1u) << "segment " << i;
    if (dts.empty()) continue;
    if (i == 0) first = dts[0];
    auto cto = vtest::fmp4::firstCompositionOffsets(seg);
    starts.push_back(double(static_cast<std::int64_t>(dts[0]) + (cto.empty() ? 0 : cto[0])) / scales[0]);
    if (video) {
      EXPECT_NEAR(double(dts[0] - first) / scales[0], sum, 0.0015) << "segment " << i << " of " << uri;
      EXPECT_TRUE(startsOnKeyframe(dir, init, seg)) << "segment " << i;
    }
    sum += pl.extinf[i];
  }
  // The whole rendition decodes.
  std::string p = writeTemp(dir, "all.mp4", all);
  auto r = vtest::run({"ffmpeg", "-v", "error", "-i", p, "-f", "null", "-"}, 60s);
  EXPECT_TRUE(r.status.exited && r.status.code == 0 && r.err.empty()) << uri << ": " << r.err;
  return starts;
}

}  // namespace

// Each fixture a browser cannot take as it is: the probe names its tracks and
// the plan, and the playlists and segments it leads to are what a player
// needs: cut at keyframes, cold equal to sequential, decode times that add up
// to the EXTINFs, audio aligned with the video within 25 ms.
TEST_F(MediaE2E, FixturesProbeAndPlayAsHls) {
  const Case cases[] = {
      {"mkv-h264-ac3-srt", vtest::Fixture::mkvH264Ac3Srt, "", "matroska,webm", "avc1.64001E,mp4a.40.2", "aac"},
      {"mkv-hevc-aac-ass", vtest::Fixture::mkvHevcAacAss, "hevc,h264,aac", "matroska,webm", "hvc1.1.6.L", "copy"},
      {"mp4-moov-at-end", vtest::Fixture::mp4MoovAtEnd, "", "mov,mp4", "", ""},
      {"mkv-h264-10bit", vtest::Fixture::mkvH264TenBit, "h264,h264-10,aac", "matroska,webm", "avc1.6E001E,mp4a.40.2",
       "copy"},
  };
  vtest::LoopbackSwarm swarm;
  Engine eng;
  ASSERT_TRUE(eng.ok()) << eng.diagnostics();
  Session s{eng, "/" + eng.token() + "/hls/"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = swarm.dir() + "/" + c.name + (c.fixture == vtest::Fixture::mp4MoovAtEnd ? ".mp4" : ".mkv");
    vtest::makeFixture(file, c.fixture);
    const auto& t = swarm.addContent(file, 16);
    swarm.addAria2Seeder(t);
    std::string q = "ih=" + t.infoHash + "&tr=" + vtest::urlEncode(swarm.httpAnnounce());
    if (*c.caps) q += std::string("&caps=") + c.caps;

    auto probe = s.get("/" + eng.token() + "/probe?" + q, 120s);
    ASSERT_EQ(probe.status, 200) << probe.body << eng.diagnostics();
    EXPECT_EQ(probe.header("Content-Type"), "application/json");
    EXPECT_NE(probe.body.find(std::string("\"container\":\"") + c.container), std::string::npos) << probe.body;
    EXPECT_NE(probe.body.find("\"keyframeIndex\":true"), std::string::npos) << probe.body;
    if (c.fixture == vtest::Fixture::mp4MoovAtEnd) {
      // An MP4 of H.264 and AAC plays from the stream route as it is.
      EXPECT_NE(probe.body.find("\"mode\":\"direct\""), std::string::npos) << probe.body;
      EXPECT_NE(probe.body.find("/stream?ih=" + t.infoHash), std::string::npos) << probe.body;
      // Its playlists still work, for a client that wants them.
    } else {
      EXPECT_NE(probe.body.find("\"mode\":\"hls\""), std::string::npos) << probe.body;
    }

    std::string master = s.body(s.base + "master.m3u8?" + q);
    EXPECT_NE(master.find(std::string("CODECS=\"") + c.mainCodecs), std::string::npos) << master;
    auto uris = masterUris(master);
    ASSERT_GE(uris.size(), 2u) << master;
    if (*c.audioMode) EXPECT_NE(uris[1].find(std::string("&am=") + c.audioMode), std::string::npos) << uris[1];
    auto video = checkRendition(s, swarm.dir(), uris[0], true);
    auto audio = checkRendition(s, swarm.dir(), uris[1], false);
    ASSERT_EQ(video.size(), audio.size());
    // Audio segments are cut at the first frame at or past the video's cut.
    for (std::size_t i = 0; i < video.size(); ++i) EXPECT_NEAR(audio[i], video[i], 0.025) << "segment " << i;
  }
}

// What the routes refuse, and say why: a Matroska file without Cues (no
// index to cut from), and video the client did not say it plays, which this
// engine does not transcode. The stream route still serves such files.
TEST_F(MediaE2E, RefusalsSayWhy) {
  vtest::LoopbackSwarm swarm;
  Engine eng;
  ASSERT_TRUE(eng.ok()) << eng.diagnostics();
  struct Refusal {
    const char* name;
    vtest::Fixture fixture;
    const char* caps;
    const char* reason;
  } cases[] = {
      {"no-cues", vtest::Fixture::mkvNoCues, "", "no keyframe index"},
      {"hevc-default-caps", vtest::Fixture::mkvHevcAacAss, "", "does not transcode video"},
      {"h264-10bit-default-caps", vtest::Fixture::mkvH264TenBit, "h264,aac", "10-bit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = swarm.dir() + "/" + c.name + ".mkv";
    vtest::makeFixture(file, c.fixture, 6);
    const auto& t = swarm.addContent(file, 16);
    swarm.addAria2Seeder(t);
    std::string q = "ih=" + t.infoHash + "&tr=" + vtest::urlEncode(swarm.httpAnnounce());
    if (*c.caps) q += std::string("&caps=") + c.caps;
    auto probe = vtest::http::get(eng.port(), "/" + eng.token() + "/probe?" + q, {}, 120s);
    ASSERT_EQ(probe.status, 200) << probe.body << eng.diagnostics();
    EXPECT_NE(probe.body.find("\"mode\":\"refuse\""), std::string::npos) << probe.body;
    EXPECT_NE(probe.body.find(c.reason), std::string::npos) << probe.body;
    auto master = vtest::http::get(eng.port(), "/" + eng.token() + "/hls/master.m3u8?" + q, {}, 60s);
    EXPECT_EQ(master.status, 422);
    EXPECT_NE(master.body.find(c.reason), std::string::npos) << master.body;
    auto head = vtest::http::get(eng.port(), "/" + eng.token() + "/stream?" + q, {"Range: bytes=0-99"}, 60s);
    EXPECT_EQ(head.status, 206);
  }
}
