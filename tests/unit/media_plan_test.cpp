// What a file's tracks and a client's codecs make of a plan, the CODECS a
// playlist names, the cut at keyframes, and the reading of the worker's probe.
#include <gtest/gtest.h>

#include <cmath>

#include "p2p/media/plan.hpp"

namespace m = p2p::media;

namespace {

// Stream 0 of the test files: 1920x1080 and 8 bits deep unless a test says otherwise. An empty
// codecs string stands for a file whose probe gave none, which matters when the track is copied.
m::Track video(std::string codec, int depth = 8, std::string codecs = "") {
  m::Track t;
  t.index = 0;
  t.kind = "video";
  t.codec = std::move(codec);
  t.bitDepth = depth;
  t.width = 1920;
  t.height = 1080;
  t.codecs = std::move(codecs);
  return t;
}

// The index is what plans and playlist links name the track by, so it must be unique in a file;
// video() holds 0, hence audio starts at 1. Six channels is what makes the rendition names below
// end in "6ch".
m::Track audio(int index, std::string codec, std::string lang = "", bool def = false, std::string codecs = "") {
  m::Track t;
  t.index = index;
  t.kind = "audio";
  t.codec = std::move(codec);
  t.channels = 6;
  t.language = std::move(lang);
  t.isDefault = def;
  t.codecs = std::move(codecs);
  return t;
}

// Marks the file as indexed, since makePlan refuses one that is not, whatever its codecs.
// Keyframes, duration and end stay at their defaults, so a file made here serves for plans and
// master playlists but not for cutting segments.
m::Info info(std::string format, std::vector<m::Track> tracks) {
  m::Info i;
  i.format = std::move(format);
  i.indexed = true;
  i.tracks = std::move(tracks);
  return i;
}

// Comma-separated container names in the form the probe's format line carries them. In the plan
// table only the second gives direct play, and only with codecs the client has and a single audio
// track.
const char* kMkv = "matroska,webm";
const char* kMp4 = "mov,mp4,m4a,3gp,3g2,mj2";

}  // namespace

// Each row gives a file and a client's caps, then the expected mode, the action per track and the
// CODECS text. A copied track keeps its own codecs string, and a transcoded one is named by what
// it becomes: 10-bit h264 for a client with plain "h264" turns from avc1.6E0028 into avc1.640028.
// A copied aac track without a string still yields mp4a.40.2, and two aac tracks yield it once.
TEST(MediaPlan, TracksAndCapsMakeThePlanAndCodecs) {
  struct Case {
    const char* name;
    m::Info file;
    const char* caps;
    m::Plan::Mode mode;
    m::Action video;
    std::vector<m::Action> audio;
    const char* codecs;  // the main variant's CODECS, for hls
  } cases[] = {
      {"mkv h264 + ac3: audio made aac", info(kMkv, {video("h264", 8, "avc1.64001F"), audio(1, "ac3")}), "",
       m::Plan::Mode::hls, m::Action::copy, {m::Action::transcode}, "avc1.64001F,mp4a.40.2"},
      {"mkv hevc, client plays hevc", info(kMkv, {video("hevc", 10, "hvc1.2.4.L120.90"), audio(1, "aac", "", false, "mp4a.40.2")}),
       "hevc,aac", m::Plan::Mode::hls, m::Action::copy, {m::Action::copy}, "hvc1.2.4.L120.90,mp4a.40.2"},
      {"mkv hevc, default client: video made h264", info(kMkv, {video("hevc"), audio(1, "eac3")}), "",
       m::Plan::Mode::hls, m::Action::transcode, {m::Action::transcode}, "avc1.640028,mp4a.40.2"},
      {"10-bit h264 without h264-10", info(kMkv, {video("h264", 10, "avc1.6E0028"), audio(1, "aac")}), "h264,aac",
       m::Plan::Mode::hls, m::Action::transcode, {m::Action::copy}, "avc1.640028,mp4a.40.2"},
      {"10-bit h264 with h264-10", info(kMkv, {video("h264", 10, "avc1.6E0028"), audio(1, "aac")}), "h264-10,aac",
       m::Plan::Mode::hls, m::Action::copy, {m::Action::copy}, "avc1.6E0028,mp4a.40.2"},
      {"mp4 h264 + aac plays as it is", info(kMp4, {video("h264"), audio(1, "aac")}), "", m::Plan::Mode::direct,
       m::Action::direct, {m::Action::direct}, ""},
      {"mp4 with two audio tracks goes hls for the menu",
       info(kMp4, {video("h264", 8, "avc1.640028"), audio(1, "aac", "eng", false, "mp4a.40.2"), audio(2, "aac", "fre")}), "",
       m::Plan::Mode::hls, m::Action::copy, {m::Action::copy, m::Action::copy}, "avc1.640028,mp4a.40.2"},
      {"mp4 h264 + dts", info(kMp4, {video("h264", 8, "avc1.640028"), audio(1, "dts")}), "", m::Plan::Mode::hls,
       m::Action::copy, {m::Action::transcode}, "avc1.640028,mp4a.40.2"},
      {"opus, client without opus", info(kMkv, {video("vp9", 8, "vp09.00.31.08"), audio(1, "opus")}), "vp9,aac",
       m::Plan::Mode::hls, m::Action::copy, {m::Action::transcode}, "vp09.00.31.08,mp4a.40.2"},
      {"client plays neither hevc nor h264", info(kMkv, {video("hevc"), audio(1, "aac")}), "vp9,opus",
       m::Plan::Mode::refuse, m::Action::transcode, {m::Action::transcode}, ""},
      {"unknown caps fall back to the default", info(kMkv, {video("h264", 8, "avc1.64001F"), audio(1, "flac", "", false, "fLaC")}),
       "betamax,,", m::Plan::Mode::hls, m::Action::copy, {m::Action::copy}, "avc1.64001F,fLaC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empty caps text stands for the default client. The "betamax,," row must end up there too:
    // its one unknown name and two empty ones leave nothing usable, and h264 and flac are still
    // copied.
    auto plan = m::makePlan(c.file, m::parseCaps(c.caps));
    EXPECT_EQ(plan.mode, c.mode) << plan.reason;
    EXPECT_EQ(plan.videoAction, c.video);
    // Fatal on a mismatch, because the loop below indexes plan.audio by the expected list's
    // length.
    ASSERT_EQ(plan.audio.size(), c.audio.size());
    for (std::size_t i = 0; i < c.audio.size(); ++i) EXPECT_EQ(plan.audio[i].action, c.audio[i]) << i;
    // Direct and refused rows carry an empty codecs field as filler, so it is compared only for
    // hls. The actions above are compared in every mode, a refused plan included.
    if (c.mode == m::Plan::Mode::hls) {
      EXPECT_EQ(m::codecsAttribute(c.file, plan), c.codecs);
    }
    if (c.mode == m::Plan::Mode::refuse) {
      EXPECT_FALSE(plan.reason.empty());
    }
  }
}

// The number compared is the track's index, not its place among the audio tracks. A wanted
// language wins (jpn gives 3); one the file lacks (ger) falls back to the track the file flags, 2;
// with no flag left the first audio track, 1, is taken.
TEST(MediaPlan, DefaultAudioFollowsLanguageThenTheFileThenOrder) {
  auto file = info(kMkv, {video("h264"), audio(1, "aac", "eng"), audio(2, "ac3", "fre", true), audio(3, "aac", "jpn")});
  EXPECT_EQ(m::makePlan(file, m::defaultCaps()).audioDefault, 2);
  EXPECT_EQ(m::makePlan(file, m::defaultCaps(), "jpn").audioDefault, 3);
  EXPECT_EQ(m::makePlan(file, m::defaultCaps(), "ger").audioDefault, 2);
  // Position 2 in the list is the audio track with index 2, as the video track comes first.
  file.tracks[2].isDefault = false;
  EXPECT_EQ(m::makePlan(file, m::defaultCaps()).audioDefault, 1);
}

TEST(MediaPlan, NoIndexIsRefusedWithItsReason) {
  auto file = info(kMkv, {video("h264"), audio(1, "aac")});
  // The codecs alone would be playable, so the missing index is the only ground for refusal.
  file.indexed = false;
  auto plan = m::makePlan(file, m::defaultCaps());
  EXPECT_EQ(plan.mode, m::Plan::Mode::refuse);
  EXPECT_NE(plan.reason.find("no keyframe index"), std::string::npos);
}

// Segments start on keyframes, follow one another without a gap, last at
// least the target (but the last), and their EXTINFs add up to the file.
TEST(MediaSegments, CutAtKeyframesIntoContiguousSegments) {
  // A segment closes at the first keyframe at least 4 s after its start. In the irregular row 4100
  // is 4060 ms after 40 and cuts, 4200 is too near, 9000 is 4900 ms after 4100 and cuts, and 9500
  // stays in the last segment. In the negative row 3920 is exactly 4000 ms after -80, which is
  // enough.
  struct Case {
    const char* name;
    std::vector<std::int64_t> keys;  // ms
    std::int64_t end;                // ms
    std::vector<std::int64_t> starts;
  } cases[] = {
      {"every 2 s", {0, 2000, 4000, 6000, 8000, 10000}, 11000, {0, 4000, 8000}},
      {"irregular, starting late", {40, 1000, 4100, 4200, 9000, 9500}, 12000, {40, 4100, 9000}},
      {"a 10 s group stays whole", {0, 10000, 12000}, 15000, {0, 10000}},
      {"unsorted with duplicates", {4000, 0, 2000, 2000, 0}, 5000, {0, 4000}},
      {"one keyframe", {0}, 3000, {0}},
      {"negative first decode time", {-80, 1920, 3920, 5920}, 8000, {-80, 3920}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A timebase of 1/1000 makes one tick a millisecond, so the table's numbers go in unchanged.
    // Each key line also gets a byte position of 1000 plus its time, which lets the pos check
    // below tell which keyframe a segment was built from, even for unsorted or repeated keys.
    std::string probe = "format\tmatroska,webm\nindex\t1\ntimebase\t1\t1000\nend\t" + std::to_string(c.end) + "\n";
    for (auto k : c.keys) probe += "key\t" + std::to_string(k) + "\t" + std::to_string(1000 + k) + "\n";
    auto file = m::parseProbe(probe);
    ASSERT_TRUE(file);
    auto segs = m::cutSegments(*file);
    ASSERT_EQ(segs.size(), c.starts.size());
    double sum = 0;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      EXPECT_EQ(segs[i].start, c.starts[i]) << i;
      EXPECT_EQ(segs[i].pos, 1000 + c.starts[i]) << i;
      bool last = i + 1 == segs.size();
      // The last segment has no following keyframe to stop at, and -1 marks it as running to the
      // end of the file.
      EXPECT_EQ(segs[i].end, last ? -1 : segs[i + 1].start) << i;
      if (!last) {
        EXPECT_GE(segs[i].seconds, 4.0) << i;
      }
      sum += segs[i].seconds;
    }
    // The sum is measured from the first keyframe, not from zero: the irregular row must total
    // 12000 - 40 ms, or 11.96 s.
    EXPECT_NEAR(sum, (c.end - c.starts[0]) / 1000.0, 1e-9);
  }
  // Without keyframes there is nothing to cut, and the result is empty rather than one segment for
  // the whole file.
  EXPECT_TRUE(m::cutSegments(m::Info{}).empty());
}

TEST(MediaProbe, ReadsTheWorkersLinesAndRefusesBrokenOnes) {
  // Fields are separated by tabs, and a lone dash means the value is absent, so track 0's language
  // reads back as an empty string. The title comes last and may hold spaces and an apostrophe. The
  // final line is of a kind the parser does not know and must not make it fail.
  const std::string good =
      "format\tmatroska,webm\nduration\t12.5\n"
      "track\t0\tvideo\th264\tHigh\t8\t0\t0\t-\t1\t0\t640\t360\tavc1.64001E\t-\n"
      "track\t1\taudio\tac3\t-\t0\t6\t48000\teng\t0\t0\t0\t0\tac-3\tDirector's commentary\n"
      "index\t1\ntimebase\t1\t1000\nalign\t889200\nend\t12500\nkey\t0\t300\nfuture\tline\tskipped\n";
  auto file = m::parseProbe(good);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->format, "matroska,webm");
  EXPECT_DOUBLE_EQ(file->duration, 12.5);
  ASSERT_EQ(file->tracks.size(), 2u);
  EXPECT_EQ(file->tracks[0].codecs, "avc1.64001E");
  EXPECT_EQ(file->tracks[0].language, "");
  EXPECT_TRUE(file->tracks[0].isDefault);
  EXPECT_EQ(file->tracks[1].title, "Director's commentary");
  EXPECT_EQ(file->align, 889200);
  EXPECT_TRUE(file->indexed);

  // One fault per input: no text, no format line, a duration that is not a number, a zero in the
  // timebase, letters after a number, a negative track index, and an end too large for 64 bits.
  // From the third on, the format line is good, so the refusal must come from the line after it.
  for (const char* bad : {"", "duration\t1\n", "format\tx\nduration\tnan\n", "format\tx\ntimebase\t0\t1000\n",
                          "format\tx\nkey\t12abc\t0\n", "format\tx\ntrack\t-1\tvideo\th264\t-\t8\t0\t0\t-\t1\t0\t1\t1\t-\t-\n",
                          "format\tx\nend\t99999999999999999999999\n"}) {
    EXPECT_FALSE(m::parseProbe(bad)) << bad;
  }
}

TEST(MediaSidecars, FoundByExtensionNamedByLanguageNearestFirst) {
  std::vector<std::pair<int, std::string>> files = {
      {0, "Show/extras/film.de.srt"}, {1, "Show/film.mkv"},       {2, "Show/film.en.forced.srt"},
      {3, "Show/film.SRT"},           {4, "Show/film.fr.ass"},    {5, "Show/sample.mkv"},
      {6, "Show/huge.srt"},           {7, "Show/film.english.vtt"}};
  // Matched to files by position, so an entry added to one list needs its partner in the other.
  // The 1 passed below is the index of the video whose subtitles are wanted, Show/film.mkv.
  std::vector<std::int64_t> sizes = {100, 1 << 30, 100, 100, 100, 100, 64 << 20, 100};
  auto found = m::findSidecars(files, sizes, 1);
  std::vector<std::pair<int, std::string>> got;
  for (const auto& s : found) got.emplace_back(s.file, s.language);
  // Files beside the video come first in index order, then the one in the subfolder, although that
  // has index 0. The upper-case .SRT counts, "english" is not taken as a language code, and the 64
  // MiB file is left out.
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{2, "en"}, {3, ""}, {4, "fr"}, {7, ""}, {0, "de"}}));
}

// Text from a file (titles, languages) never breaks out of its attribute.
TEST(MediaPlaylists, MasterNamesRenditionsAndQuotesNothingFromTheFile) {
  auto file = info(kMkv, {video("h264", 8, "avc1.64001F"), audio(1, "ac3", "eng", true), audio(2, "aac", "fre\"x")});
  // Tries to close the NAME attribute, add a URI of its own and start a new line. Quotes and the
  // line feed must be dropped; the comma may stay, as it is harmless inside a quoted value.
  file.tracks[2].title = "Evil\",URI=\"http://x/\"\nline";
  m::Track sub;
  sub.index = 3;
  sub.kind = "subtitle";
  sub.codec = "subrip";
  sub.language = "eng";
  file.tracks.push_back(sub);
  m::Track pgs = sub;
  pgs.index = 4;
  pgs.codec = "hdmv_pgs_subtitle";
  file.tracks.push_back(pgs);
  // The sidecar's 7 is a file index in the torrent, not a track index, so its link carries f=7
  // where a track inside the file would use s.
  auto plan = m::makePlan(file, m::defaultCaps(), {}, {{7, "film.fr.srt", "fr"}});
  std::string master = m::masterPlaylist(file, plan, "ih=abc");
  EXPECT_NE(master.find("NAME=\"English (ac3 6ch)\",LANGUAGE=\"eng\",DEFAULT=YES"), std::string::npos) << master;
  // In these links -1 fills the place of the kind a playlist does not carry: the audio rendition
  // has v=-1, and the main variant below has a=-1 because its sound comes from the audio group.
  EXPECT_NE(master.find("URI=\"media.m3u8?ih=abc&v=-1&a=1&am=aac\""), std::string::npos) << master;
  EXPECT_NE(master.find("NAME=\"Evil,URI=http://x/line (aac 6ch)\",LANGUAGE=\"frex\""), std::string::npos) << master;
  EXPECT_NE(master.find("TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"English\",LANGUAGE=\"eng\""), std::string::npos);
  EXPECT_NE(master.find("URI=\"subs.m3u8?ih=abc&f=7\""), std::string::npos) << master;
  EXPECT_EQ(master.find("&s=4"), std::string::npos) << "picture subtitles are not offered: " << master;
  EXPECT_NE(master.find("CODECS=\"avc1.64001F,mp4a.40.2\",RESOLUTION=1920x1080,AUDIO=\"audio\",SUBTITLES=\"subs\"\n"
                        "media.m3u8?ih=abc&v=0&a=-1&am=copy\n"),
            std::string::npos)
      << master;
  // Every line of the playlist is one tag or one URI.
  for (std::size_t at = 0, nl; (nl = master.find('\n', at)) != std::string::npos; at = nl + 1) {
    // Had the title's line feed survived, the rest of the title would start a line here with
    // "line" and match neither prefix.
    std::string line = master.substr(at, nl - at);
    EXPECT_TRUE(line.rfind("#EXT", 0) == 0 || line.rfind("media.m3u8?", 0) == 0) << line;
  }
}

// RESOLUTION is the picture the player gets: the source's when copied, the
// transcode's (fit into 1280x720, shape kept, even sides, never enlarged)
// when made H.264.
TEST(MediaPlaylists, MasterResolutionIsThePictureSent) {
  // The scale is the smaller of 1280/width and 720/height, at most 1, and each side is then
  // rounded down to even. For 3840x1600 that is 1/3, giving 1280x533 and so 532; for 720x1280 it
  // is 0.5625, giving 405x720 and so 404. The comma ending each expected text keeps a longer
  // height from matching.
  struct Case {
    const char* codec;
    int width, height;
    const char* resolution;
  } cases[] = {
      {"h264", 1920, 1080, "RESOLUTION=1920x1080,"},  // copied
      {"hevc", 1920, 1080, "RESOLUTION=1280x720,"},
      {"hevc", 1440, 1080, "RESOLUTION=960x720,"},
      {"hevc", 3840, 1600, "RESOLUTION=1280x532,"},
      {"hevc", 853, 480, "RESOLUTION=852x480,"},
      {"hevc", 640, 360, "RESOLUTION=640x360,"},
      {"hevc", 720, 1280, "RESOLUTION=404x720,"},  // portrait
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.codec) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    auto v = video(c.codec);
    v.width = c.width;
    v.height = c.height;
    auto file = info(kMkv, {v, audio(1, "aac")});
    std::string master = m::masterPlaylist(file, m::makePlan(file, m::defaultCaps()), "ih=abc");
    EXPECT_NE(master.find(c.resolution), std::string::npos) << master;
  }
}

TEST(MediaPlaylists, MediaPlaylistTargetDurationCoversEverySegment) {
  // Start and end are in ticks and the last field in seconds; the playlist's durations come from
  // the seconds, and the last segment's end is the open -1.
  std::vector<m::Segment> segs = {{0, 4000, 0, 4.0}, {4000, 10400, 0, 6.4}, {10400, -1, 0, 2.5}};
  std::string pl = m::mediaPlaylist(segs, "ih=abc", 0, -1, "copy");
  // The longest segment lasts 6.4 s, which rounds to 6; HLS compares rounded durations with the
  // target, so 6 is enough.
  EXPECT_NE(pl.find("#EXT-X-TARGETDURATION:6\n"), std::string::npos) << pl;
  EXPECT_NE(pl.find("#EXT-X-MAP:URI=\"init.mp4?ih=abc&v=0&a=-1&am=copy\""), std::string::npos) << pl;
  // Segments are numbered from zero, so n=1 is the second one, the 6.4 s segment.
  EXPECT_NE(pl.find("#EXTINF:6.400000,\nseg.m4s?ih=abc&v=0&a=-1&am=copy&n=1\n"), std::string::npos) << pl;
  EXPECT_NE(pl.find("#EXT-X-ENDLIST\n"), std::string::npos);
}
