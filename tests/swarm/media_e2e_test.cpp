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
  bool subtitles;         // an embedded text track, "Cue 1" to "Cue 6"
};

// The WebVTT cues' texts, in order.
std::vector<std::string> cueTexts(const std::string& vtt) {
  std::vector<std::string> out;
  std::istringstream in(vtt);
  std::string line;
  bool next = false;
  while (std::getline(in, line)) {
    if (next && !line.empty()) out.push_back(line);
    next = line.find(" --> ") != std::string::npos;
  }
  return out;
}

const std::vector<std::string> kCues = {"Cue 1", "Cue 2", "Cue 3", "Cue 4", "Cue 5", "Cue 6"};

// Plays one rendition's playlist: every segment cold-equals-sequential; video
// segments start on a keyframe, at a decode time that is the sum of the
// EXTINFs before it, and pictures of the size the master playlist announced
// (resolution, "WxH"). Returns each segment's first presentation time in
// seconds.
std::vector<double> checkRendition(Session& s, const std::string& dir, const std::string& uri, bool video,
                                   const std::string& resolution = {}) {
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
    if (i == cold) {
      EXPECT_EQ(seg, coldBytes) << "segment " << i << " made cold differs from in sequence";
    }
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
  if (video) {
    auto size = vtest::run({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "stream=width,height",
                            "-of", "csv=p=0:s=x", p},
                           30s);
    EXPECT_EQ(size.out, resolution + "\n") << uri;
  }
  return starts;
}

}  // namespace

// Each fixture a browser cannot take as it is: the probe names its tracks and
// the plan, and the playlists and segments it leads to are what a player
// needs: cut at keyframes, cold equal to sequential, decode times that add up
// to the EXTINFs, audio aligned with the video within 25 ms.
TEST_F(MediaE2E, FixturesProbeAndPlayAsHls) {
  const Case cases[] = {
      {"mkv-h264-ac3-srt", vtest::Fixture::mkvH264Ac3Srt, "", "matroska,webm", "avc1.64001E,mp4a.40.2", "aac", true},
      {"mkv-hevc-aac-ass", vtest::Fixture::mkvHevcAacAss, "hevc,h264,aac", "matroska,webm", "hvc1.1.6.L", "copy",
       true},
      {"mp4-moov-at-end", vtest::Fixture::mp4MoovAtEnd, "", "mov,mp4", "", "", false},
      {"mkv-h264-10bit", vtest::Fixture::mkvH264TenBit, "h264,h264-10,aac", "matroska,webm", "avc1.6E001E,mp4a.40.2",
       "copy", false},
      // Video the client does not play becomes H.264.
      {"mkv-hevc-to-h264", vtest::Fixture::mkvHevcAacAss, "", "matroska,webm", "avc1.640028,mp4a.40.2", "copy", true},
      {"mkv-h264-10bit-to-8bit", vtest::Fixture::mkvH264TenBit, "h264,aac", "matroska,webm", "avc1.640028,mp4a.40.2",
       "copy", false},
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
    if (*c.audioMode) {
      EXPECT_NE(uris[1].find(std::string("&am=") + c.audioMode), std::string::npos) << uris[1];
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(master, m, std::regex("RESOLUTION=([0-9]+x[0-9]+)"))) << master;
    auto video = checkRendition(s, swarm.dir(), uris[0], true, m[1].str());
    auto audio = checkRendition(s, swarm.dir(), uris[1], false);
    ASSERT_EQ(video.size(), audio.size());
    // Audio segments are cut at the first frame at or past the video's cut.
    for (std::size_t i = 0; i < video.size(); ++i) EXPECT_NEAR(audio[i], video[i], 0.025) << "segment " << i;

    if (!c.subtitles) continue;
    // The text track as an HLS rendition, each cue in exactly one segment,
    // and as one plain WebVTT file for a <track>.
    ASSERT_TRUE(std::regex_search(master, m, std::regex("TYPE=SUBTITLES,[^\n]*LANGUAGE=\"eng\"[^\n]*URI=\"([^\"]+)\"")))
        << master;
    EXPECT_NE(master.find("SUBTITLES=\"subs\""), std::string::npos) << master;
    Playlist subs = parsePlaylist(s.body(s.base + m[1].str()));
    ASSERT_EQ(subs.extinf.size(), parsePlaylist(s.body(s.base + uris[0])).extinf.size());
    std::vector<std::string> inSegments;
    for (const auto& u : subs.uris) {
      std::string vtt = s.body(s.base + u);
      EXPECT_EQ(vtt.rfind("WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:", 0), 0u) << vtt;
      for (auto& t : cueTexts(vtt)) inSegments.push_back(t);
    }
    EXPECT_EQ(inSegments, kCues);
    ASSERT_TRUE(std::regex_search(probe.body, m, std::regex("\"vtt\":\"http://127.0.0.1:[0-9]+(/[^\"]+)\""))) << probe.body;
    std::string whole = s.body(m[1].str());
    EXPECT_EQ(whole.rfind("WEBVTT\n\n", 0), 0u) << whole;
    EXPECT_EQ(cueTexts(whole), kCues);
    // At the file's own times (its muxer may have moved them by a frame).
    EXPECT_TRUE(std::regex_search(whole, std::regex("\n00:00:02\\.0[0-4][0-9] --> 00:00:03\\.0[0-4][0-9]\nCue 2\n")))
        << whole;
  }
}

// A subtitle file beside the video, written in windows-1252 as many are:
// found, named by the language in its name, and served as UTF-8 WebVTT, alone
// and as an HLS rendition.
TEST_F(MediaE2E, SidecarSubtitlesInAnotherCharset) {
  vtest::LoopbackSwarm swarm;
  Engine eng;
  ASSERT_TRUE(eng.ok()) << eng.diagnostics();
  std::string video = swarm.dir() + "/film.mkv";
  vtest::makeFixture(video, vtest::Fixture::mkvH264Ac3Srt, 6);
  std::string srt = swarm.dir() + "/film.fr.srt";
  {
    // "Café naïve" and "Où est-il ?" in windows-1252.
    std::string text = "1\r\n00:00:01,000 --> 00:00:02,000\r\nCaf\xe9 na\xefve\r\n\r\n"
                       "2\r\n00:00:03,000 --> 00:00:04,500\r\nO\xf9 est-il ?\r\n\r\n";
    writeTemp(swarm.dir(), "film.fr.srt", text);
  }
  const auto& t = swarm.makeMultiFileTorrent("film", {{.path = "film.mkv", .copyFrom = video},
                                                      {.path = "film.fr.srt", .copyFrom = srt}});
  swarm.addAria2Seeder(t);
  std::string q = "ih=" + t.infoHash + "&tr=" + vtest::urlEncode(swarm.httpAnnounce());
  Session s{eng, "/" + eng.token() + "/hls/"};
  auto probe = s.get("/" + eng.token() + "/probe?" + q, 120s);
  ASSERT_EQ(probe.status, 200) << probe.body << eng.diagnostics();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(probe.body, m,
                                std::regex("\"sidecars\":\\[\\{\"file\":[0-9]+,\"name\":\"film.fr.srt\",\"language\":\"fr\",\"vtt\":\"http://127.0.0.1:[0-9]+(/[^\"]+)\"")))
      << probe.body;
  std::string vtt = s.body(m[1].str());
  EXPECT_EQ(cueTexts(vtt), (std::vector<std::string>{"Caf\xc3\xa9 na\xc3\xafve", "O\xc3\xb9 est-il ?"})) << vtt;
  EXPECT_NE(vtt.find("00:00:03.000 --> 00:00:04.500"), std::string::npos) << vtt;

  std::string master = s.body(s.base + "master.m3u8?" + q);
  ASSERT_TRUE(std::regex_search(master, m, std::regex("TYPE=SUBTITLES,[^\n]*LANGUAGE=\"fr\"[^\n]*URI=\"([^\"]+)\"")))
      << master;
  Playlist pl = parsePlaylist(s.body(s.base + m[1].str()));
  ASSERT_EQ(pl.uris.size(), 1u);
  std::string seg = s.body(s.base + pl.uris[0]);
  EXPECT_EQ(seg.rfind("WEBVTT\nX-TIMESTAMP-MAP=", 0), 0u) << seg;
  EXPECT_EQ(cueTexts(seg).size(), 2u) << seg;
}

// What the routes refuse, and say why: a Matroska file without Cues (no
// index to cut from), and video for a client that plays neither its codec
// nor H.264. The stream route still serves such files.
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
      {"hevc-client-without-h264", vtest::Fixture::mkvHevcAacAss, "vp9,opus", "plays neither hevc nor H.264"},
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

// Hostile parameters on the media routes: each is refused with a reply that
// names what is wrong, and text the client sends (trackers, caps, lang) comes
// back into a playlist only escaped, one URI per line.
TEST_F(MediaE2E, HostileParametersAreRefusedOrEscaped) {
  vtest::LoopbackSwarm swarm;
  Engine eng;
  ASSERT_TRUE(eng.ok()) << eng.diagnostics();
  std::string file = swarm.dir() + "/film.mkv";
  vtest::makeFixture(file, vtest::Fixture::mkvH264Ac3Srt, 6);
  const auto& t = swarm.addContent(file, 16);
  swarm.addAria2Seeder(t);
  const std::string q = "ih=" + t.infoHash + "&tr=" + vtest::urlEncode(swarm.httpAnnounce());
  const std::string hls = "/" + eng.token() + "/hls/";
  auto probe = vtest::http::get(eng.port(), "/" + eng.token() + "/probe?" + q, {}, 120s);
  ASSERT_EQ(probe.status, 200) << probe.body << eng.diagnostics();

  struct Case {
    const char* target;  // after hls/, before the common query
    const char* params;
    int status;
    const char* says;
  } cases[] = {
      {"seg.m4s", "&v=x&a=-1&am=copy&n=0", 400, "bad rendition"},
      {"seg.m4s", "&v=0&a=1&am=copy&n=0", 400, "bad rendition"},          // two tracks at once
      {"seg.m4s", "&v=0&a=-1&am=aac&n=0", 400, "bad rendition"},          // audio mode for video
      {"seg.m4s", "&v=-1&a=1&am=h264&n=0", 400, "bad rendition"},         // video mode for audio
      {"seg.m4s", "&v=0&a=-1&am=copy;rm&n=0", 400, "bad rendition"},
      {"seg.m4s", "&v=99999999999999999999&a=-1&am=copy&n=0", 400, "bad rendition"},
      {"seg.m4s", "&v=7&a=-1&am=copy&n=0", 404, "no such track"},
      {"seg.m4s", "&v=1&a=-1&am=copy&n=0", 404, "no such track"},         // the audio track as video
      {"seg.m4s", "&v=-1&a=1&am=copy&n=0", 400, "cannot be copied"},      // AC-3 cannot go into fMP4 as it is
      {"seg.m4s", "&v=0&a=-1&am=copy&n=-1", 404, "no such segment"},
      {"seg.m4s", "&v=0&a=-1&am=copy&n=2", 404, "no such segment"},
      {"seg.m4s", "&v=0&a=-1&am=copy&n=1e3", 404, "no such segment"},
      {"sub.vtt", "&s=0", 404, "no such subtitle track"},                 // the video as subtitles
      {"sub.vtt", "&s=2&f=0", 400, "bad subtitle track"},
      {"sub.vtt", "&f=0", 404, "no such subtitle track"},                 // the video file as a sidecar
      {"sub.vtt", "&s=2&n=9", 404, "no such segment"},
      {"subs.m3u8", "", 400, "bad subtitle track"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + c.params);
    auto r = vtest::http::get(eng.port(), hls + c.target + "?" + q + c.params, {}, 30s);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
  }

  // Quotes, line breaks and spaces in what the client sends stay inside the
  // URIs they came in, escaped.
  const std::string evil = "&lang=e%22n%0A%23EXT-X-ENDLIST&caps=h264,aac%0A%22&tr=" + vtest::urlEncode("http://x/\"\n#bad");
  auto master = vtest::http::get(eng.port(), hls + "master.m3u8?" + q + evil, {}, 30s);
  ASSERT_EQ(master.status, 200) << master.body;
  std::istringstream lines(master.body);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.rfind("#EXT", 0) == 0 || line.rfind("media.m3u8?", 0) == 0) << line;
    EXPECT_EQ(line.find("#EXT-X-ENDLIST"), std::string::npos) << line;
  }
  EXPECT_NE(master.body.find("lang=e%22n%0A%23EXT-X-ENDLIST"), std::string::npos) << master.body;
}
