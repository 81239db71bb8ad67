#pragma once
// What a file holds and how it reaches a browser: the worker's probe read
// back, the plan for a client's capabilities, the segment cut and the HLS
// playlists. Pure: no processes, no I/O.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace p2p::media {

struct Track {
  int index = -1;        // the stream's index in the file
  std::string kind;      // video, audio, subtitle, other
  std::string codec;     // FFmpeg's short name: h264, hevc, ac3, subrip, ...
  std::string profile;   // e.g. High, Main 10, LC; empty when unknown
  int bitDepth = 0;      // video: bits per sample
  int channels = 0;      // audio
  int sampleRate = 0;    // audio
  std::string language;  // ISO 639-2 as the file says it; empty when unknown
  bool isDefault = false;
  bool forced = false;
  int width = 0, height = 0;
  std::string codecs;    // the RFC 6381 name, when the worker could tell it
  std::string title;
};

struct Keyframe {
  std::int64_t time = 0;  // in the video's time base
  std::int64_t pos = -1;  // byte position of its cluster or sample, -1 unknown
};

struct Info {
  std::string format;         // FFmpeg's demuxer name, e.g. "matroska,webm"
  double duration = 0;        // seconds, 0 when unknown
  bool indexed = false;       // a keyframe index was found
  int tbNum = 1, tbDen = 1;   // the video's time base
  std::int64_t end = -1;      // the end of the file's time, in that base
  // The MPEG-TS time (90 kHz) a WebVTT cue at 0 stands for in the segments.
  std::int64_t align = 900000;
  std::vector<Track> tracks;
  std::vector<Keyframe> keys;
  // The track with that stream index (of that kind, when one is given); null
  // when the file has none.
  const Track* track(int index, std::string_view kind = {}) const {
    for (const auto& t : tracks)
      if (t.index == index && (kind.empty() || t.kind == kind)) return &t;
    return nullptr;
  }
};

// Reads the worker's probe lines; nullopt when they are not a probe's.
std::optional<Info> parseProbe(std::string_view text);

// What a client plays: codec families, as `caps=` lists them:
// h264, h264-10 (10-bit H.264), hevc, av1, vp9, aac, mp3, opus, flac.
// Other audio (AC-3, E-AC-3, DTS, TrueHD, ...) is always made AAC: the fMP4
// muxer cannot write AC-3 ahead of its packets, and few browsers play it.
using Caps = std::set<std::string, std::less<>>;
// The caps of a client that passes none: what Chromium and Firefox both play
// from MSE, all in fMP4.
const Caps& defaultCaps();
// A comma-separated list; unknown names are ignored. Empty or absent: the
// default.
Caps parseCaps(std::string_view raw);

enum class Action { direct, copy, transcode, none };
std::string_view actionName(Action a);
// How a rendition's track comes, as its playlist's am= says: copy, or made
// h264 (video) or aac (audio).
std::string_view renditionMode(Action a, bool video);

// What transcoded video is: H.264 High at level 4.0, at most 1280x720.
inline constexpr std::string_view kTranscodedVideo = "avc1.640028";

// The picture size video of w x h is made into: shrunk to fit 1280x720 with
// its shape kept, never enlarged, even sides (4:2:0 needs them). The worker
// encodes at it and the master playlist announces it.
struct Size {
  int width = 0, height = 0;
};
inline Size transcodedSize(int w, int h) {
  if (w <= 0 || h <= 0) return {};
  int oh = h < 720 ? h : 720;
  int ow = static_cast<int>(static_cast<long long>(w) * oh / h);
  if (ow > 1280) {
    ow = 1280;
    oh = static_cast<int>(static_cast<long long>(h) * ow / w);
  }
  ow &= ~1;
  oh &= ~1;
  return {ow < 2 ? 2 : ow, oh < 2 ? 2 : oh};
}

struct TrackPlan {
  int index = -1;
  Action action = Action::none;
  std::string codecs;  // what the client receives, for CODECS=
  std::string reason;  // why it is transcoded or dropped; empty otherwise
};

// A subtitle file beside the video in the torrent (.srt, .ass, .ssa, .vtt).
struct Sidecar {
  int file = -1;         // its index in the torrent
  std::string name;      // its base name
  std::string language;  // from a name like movie.en.srt; empty when none
};

// The torrent's subtitle files, those of the video's folder first; at most a
// few dozen, none larger than a subtitle file can be.
std::vector<Sidecar> findSidecars(const std::vector<std::pair<int, std::string>>& files,
                                  const std::vector<std::int64_t>& sizes, int video);

// Whether a subtitle codec is text that becomes WebVTT.
bool isTextSubtitle(std::string_view codec);

struct Plan {
  // direct: the stream route's bytes play as they are; hls: through the
  // playlists; refuse: neither (reason says why).
  enum class Mode { direct, hls, refuse } mode = Mode::refuse;
  std::string reason;
  int video = -1;                 // stream index, -1 none
  Action videoAction = Action::none;
  std::vector<TrackPlan> audio;   // every audio track, in file order
  int audioDefault = -1;          // the stream index heard first
  std::vector<TrackPlan> subtitles;  // every subtitle track, in file order
  std::vector<Sidecar> sidecars;
};

// preferLang: an ISO 639 code whose audio track is chosen as the default,
// when one has it; else the file's default, else the first.
Plan makePlan(const Info& info, const Caps& caps, std::string_view preferLang = {},
              std::vector<Sidecar> sidecars = {});

// The CODECS attribute of the main variant: its video, then the default
// audio rendition's codec, as a variant names every codec it may load.
std::string codecsAttribute(const Info& info, const Plan& plan);

struct Segment {
  std::int64_t start = 0, end = -1;  // video time base; end -1: the file's end
  std::int64_t pos = -1;             // byte position of its first keyframe
  double seconds = 0;                // its EXTINF
};

// Cuts at keyframes: each segment runs from one keyframe to the first one at
// least `target` seconds later. A gap between keyframes longer than that makes
// a longer segment; nothing splits a group of pictures.
std::vector<Segment> cutSegments(const Info& info, double target = 4.0);

// The playlists, with URIs relative to the playlist's own; `query` is what
// every URI carries (ih, tr, idx, caps), already escaped.
std::string masterPlaylist(const Info& info, const Plan& plan, std::string_view query);
// mode: how the rendition's track comes (am=): copy, aac or h264.
std::string mediaPlaylist(const std::vector<Segment>& segs, std::string_view query, int video, int audio,
                          std::string_view mode);
// A subtitle rendition: an embedded track (stream >= 0) cut like the video,
// or a sidecar file (file >= 0) as one segment.
std::string subtitlePlaylist(const std::vector<Segment>& segs, std::string_view query, int stream, int file);

// The probe route's JSON body; subtitles get plain WebVTT URLs below hlsBase
// (".../hls/") with `query`.
std::string probeJson(const Info& info, const Plan& plan, std::string_view hlsUrl, std::string_view directUrl,
                      std::string_view hlsBase = {}, std::string_view query = {});

}  // namespace p2p::media
