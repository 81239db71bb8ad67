/*
 * Decides how a media file can be played and writes the texts a player needs for it. parseProbe
 * reads the worker's tab-separated lines into an Info, and makePlan weighs its tracks against the
 * client's codecs to choose direct play, HLS or refusal. For HLS, cutSegments groups keyframes
 * into segments, and the playlist writers put the choices into URLs as query parameters. probeJson
 * reports the same Info and Plan as JSON. The functions share no mutable state; the segment
 * numbers in the playlists are indexes into the list cutSegments returns.
 */
#include "p2p/media/plan.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace p2p::media {

namespace {

// Gives at least one field, even for an empty line, so f[0] can be read without a test. Empty
// fields are kept, as callers tell line kinds apart by the exact field count.
std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> out;
  while (true) {
    auto t = line.find('\t');
    out.push_back(line.substr(0, t));
    if (t == std::string_view::npos) break;
    line.remove_prefix(t + 1);
  }
  return out;
}

// The whole field must be the number: "12x" and an empty field both fail, as does a value too
// large for T.
template <class T>
bool num(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool real(std::string_view s, double& out) {
  // from_chars for double is in libstdc++ 11+; strtod would read past the view.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars also accepts "inf" and "nan", which would slip past range tests or spoil later
  // sums.
  return ec == std::errc() && p == s.data() + s.size() && std::isfinite(out);
}

// A lone "-" is how a probe line writes an empty value.
std::string text(std::string_view s) { return s == "-" ? std::string() : std::string(s); }

bool isCopyableVideo(const Track& t, const Caps& caps) {
  // H.264 above 8 bits needs its own capability, so a client that lists only "h264" gets a 10-bit
  // track transcoded. The other codecs are matched by name, whatever their depth.
  if (t.codec == "h264") return caps.count(t.bitDepth > 8 ? "h264-10" : "h264") > 0;
  if (t.codec == "hevc") return caps.count("hevc") > 0;
  if (t.codec == "av1") return caps.count("av1") > 0;
  if (t.codec == "vp9") return caps.count("vp9") > 0;
  return false;
}

bool isCopyableAudio(const Track& t, const Caps& caps) {
  static const std::set<std::string, std::less<>> kFits = {"aac", "mp3", "opus", "flac"};
  return kFits.count(t.codec) > 0 && caps.count(t.codec) > 0;
}

// Names a browser needs for a codec the worker could not name exactly; the
// common profile, so a strict isTypeSupported() still answers for the family.
std::string fallbackCodecs(const Track& t) {
  if (t.codec == "h264") return "avc1.640028";
  if (t.codec == "hevc") return "hvc1.1.6.L120.90";
  if (t.codec == "av1") return "av01.0.08M.08";
  if (t.codec == "vp9") return "vp09.00.31.08";
  if (t.codec == "aac") return "mp4a.40.2";
  if (t.codec == "mp3") return "mp4a.40.34";
  if (t.codec == "opus") return "opus";
  if (t.codec == "flac") return "fLaC";
  return {};
}

std::string quoted(std::string_view s) {
  // A quoted-string in a playlist may hold neither quotes nor line breaks.
  std::string out;
  for (char c : s)
    if (c != '"' && c != '\n' && c != '\r') out += c;
  return out;
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and get escaped as
  // control characters; they pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string fixed(double v, int places) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", places, v);
  return b;
}

// Knows both two- and three-letter codes for some languages, and returns null for the rest so that
// trackName can show the code itself.
const char* languageName(std::string_view code) {
  struct L {
    const char* code;
    const char* name;
  };
  static const L kNames[] = {{"eng", "English"}, {"en", "English"},  {"fre", "French"},  {"fra", "French"},
                             {"ger", "German"},  {"deu", "German"},  {"spa", "Spanish"}, {"ita", "Italian"},
                             {"jpn", "Japanese"}, {"rus", "Russian"}, {"por", "Portuguese"}, {"chi", "Chinese"},
                             {"zho", "Chinese"}, {"kor", "Korean"}};
  for (const auto& l : kNames)
    if (code == l.code) return l.name;
  return nullptr;
}

// Takes the title, else the language's name, else its code, else a number. An untitled "eng" audio
// track in ac3 with 6 channels becomes "English (ac3 6ch)"; a second subtitle track with neither
// title nor language becomes "Subtitles 2".
std::string trackName(const Track& t, int ordinal) {
  std::string name;
  if (!t.title.empty()) name = t.title;
  else if (const char* l = languageName(t.language)) name = l;
  else if (!t.language.empty() && t.language != "und") name = t.language;
  else name = (t.kind == "audio" ? "Audio " : "Subtitles ") + std::to_string(ordinal);
  if (t.kind == "audio") {
    name += " (" + t.codec;
    if (t.channels > 2) name += " " + std::to_string(t.channels) + "ch";
    name += ")";
  }
  return name;
}

}  // namespace

// A bad number in a known line rejects the whole probe, while a line of unknown kind or with
// another field count is skipped. Fields are read by position, so their order is a contract with
// the worker.
std::optional<Info> parseProbe(std::string_view text_) {
  // Times far past any file's (2^52 ticks) would overflow the cut's sums.
  constexpr std::int64_t kMaxTime = std::int64_t{1} << 52;
  auto inRange = [](std::int64_t v) { return v > -kMaxTime && v < kMaxTime; };
  Info info;
  bool sawFormat = false;
  std::string_view rest = text_;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a line break takes all that is left, which ends the loop.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.empty()) continue;
    auto f = splitTabs(line);
    if (f[0] == "format" && f.size() == 2) {
      info.format = text(f[1]);
      sawFormat = true;
    } else if (f[0] == "duration" && f.size() == 2) {
      if (!real(f[1], info.duration) || info.duration < 0 || info.duration > 1e8) return std::nullopt;
    } else if (f[0] == "index" && f.size() == 2) {
      info.indexed = f[1] == "1";
    } else if (f[0] == "timebase" && f.size() == 3) {
      // Both parts must be positive, since cutSegments divides by the timebase made of them.
      if (!num(f[1], info.tbNum) || !num(f[2], info.tbDen) || info.tbNum <= 0 || info.tbDen <= 0)
        return std::nullopt;
    } else if (f[0] == "align" && f.size() == 2) {
      if (!num(f[1], info.align)) return std::nullopt;
    } else if (f[0] == "end" && f.size() == 2) {
      if (!num(f[1], info.end) || !inRange(info.end)) return std::nullopt;
    } else if (f[0] == "key" && f.size() == 3) {
      Keyframe k;
      // Only the time is held to the range, because the cut adds and subtracts times but merely
      // passes positions on.
      if (!num(f[1], k.time) || !num(f[2], k.pos) || !inRange(k.time)) return std::nullopt;
      info.keys.push_back(k);
    } else if (f[0] == "track" && f.size() == 15) {
      Track t;
      int def = 0, forced = 0;
      // Negative indexes are refused because -1 means "no track" in audioDefault and in the
      // playlist URLs.
      if (!num(f[1], t.index) || !num(f[5], t.bitDepth) || !num(f[6], t.channels) || !num(f[7], t.sampleRate) ||
          !num(f[9], def) || !num(f[10], forced) || !num(f[11], t.width) || !num(f[12], t.height) || t.index < 0)
        return std::nullopt;
      t.kind = text(f[2]);
      t.codec = text(f[3]);
      t.profile = text(f[4]);
      t.language = text(f[8]);
      t.isDefault = def == 1;
      t.forced = forced == 1;
      t.codecs = text(f[13]);
      t.title = text(f[14]);
      info.tracks.push_back(std::move(t));
    }
    // Lines of other kinds are a newer worker's; they are skipped.
  }
  // The format line is the one a probe cannot do without; missing tracks or keyframes are left for
  // makePlan and cutSegments to deal with.
  if (!sawFormat) return std::nullopt;
  // Sorted first because std::unique drops only neighbours. Times then rise strictly, so no
  // segment that ends at a keyframe can have zero length. Of two keyframes with one time, which
  // position survives is not fixed, as std::sort is not stable.
  std::sort(info.keys.begin(), info.keys.end(), [](const Keyframe& a, const Keyframe& b) { return a.time < b.time; });
  info.keys.erase(std::unique(info.keys.begin(), info.keys.end(),
                              [](const Keyframe& a, const Keyframe& b) { return a.time == b.time; }),
                  info.keys.end());
  return info;
}

// Stands in for a client that names no known codec. HEVC and 10-bit H.264 are absent, so such
// tracks are transcoded for it.
const Caps& defaultCaps() {
  static const Caps kDefault = {"h264", "vp9", "av1", "aac", "mp3", "opus", "flac"};
  return kDefault;
}

Caps parseCaps(std::string_view raw) {
  static const Caps kKnown = {"h264", "h264-10", "hevc", "av1", "vp9", "aac", "mp3", "opus", "flac"};
  Caps out;
  while (!raw.empty()) {
    auto c = raw.find(',');
    std::string_view name = raw.substr(0, c);
    raw.remove_prefix(c == std::string_view::npos ? raw.size() : c + 1);
    // Names must match exactly, without spaces or capitals, and unknown ones are dropped:
    // "h264,foo" gives a set of h264 alone, while "foo" gives the defaults.
    if (auto it = kKnown.find(name); it != kKnown.end()) out.insert(*it);
  }
  return out.empty() ? defaultCaps() : out;
}

std::string_view actionName(Action a) {
  switch (a) {
    case Action::direct: return "direct";
    case Action::copy: return "copy";
    case Action::transcode: return "transcode";
    case Action::none: return "none";
  }
  return "none";
}

// Gives the value of the "am" URL parameter. Whatever is not a transcode reads as "copy",
// including direct and none.
std::string_view renditionMode(Action a, bool video) {
  if (a != Action::transcode) return "copy";
  return video ? "h264" : "aac";
}

bool isTextSubtitle(std::string_view codec) {
  return codec == "subrip" || codec == "ass" || codec == "ssa" || codec == "webvtt" || codec == "mov_text" ||
         codec == "text";
}

// `sizes` runs parallel to `files` by position, whereas `video` is compared with the index stored
// in each pair. The two differ when `files` is not a complete list.
std::vector<Sidecar> findSidecars(const std::vector<std::pair<int, std::string>>& files,
                                  const std::vector<std::int64_t>& sizes, int video) {
  constexpr std::int64_t kMaxSize = 4 * 1024 * 1024;
  constexpr std::size_t kMax = 32;
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  auto folderOf = [](const std::string& p) {
    auto slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash);
  };
  std::string videoFolder;
  // If no entry matches, the folder stays empty and files at the top level count as the near ones.
  for (const auto& [idx, path] : files)
    if (idx == video) videoFolder = folderOf(path);
  std::vector<Sidecar> near, far;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& [idx, path] = files[i];
    std::string l = lower(path);
    auto dot = l.rfind('.');
    if (dot == std::string::npos) continue;
    std::string ext = l.substr(dot + 1);
    if (ext != "srt" && ext != "ass" && ext != "ssa" && ext != "vtt") continue;
    // Empty files and those above 4 MiB are left out; a file without an entry in `sizes` is kept.
    if (i < sizes.size() && (sizes[i] <= 0 || sizes[i] > kMaxSize)) continue;
    Sidecar sc;
    sc.file = idx;
    auto slash = path.rfind('/');
    sc.name = slash == std::string::npos ? path : path.substr(slash + 1);
    // movie.en.srt, movie.eng.forced.srt: the last 2-3 letter part names it.
    std::string stem = lower(sc.name.substr(0, sc.name.size() - ext.size() - 1));
    // Parts are taken from the end: "movie.eng.forced" first gives "forced", which is too long,
    // then "eng", which is taken. The first part of the name is never tried, as no dot precedes
    // it.
    while (!stem.empty()) {
      auto d = stem.rfind('.');
      if (d == std::string::npos) break;
      std::string part = stem.substr(d + 1);
      stem.resize(d);
      bool letters = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= 'a' && c <= 'z'; });
      if (letters && (part.size() == 2 || part.size() == 3)) {
        sc.language = part;
        break;
      }
    }
    (folderOf(path) == videoFolder ? near : far).push_back(std::move(sc));
  }
  // Files beside the video go first, so the cut to 32 drops those from other folders before them.
  near.insert(near.end(), far.begin(), far.end());
  if (near.size() > kMax) near.resize(kMax);
  return near;
}

// Subtitles and audio are planned before the first return, so a refused file still has its tracks
// described in probeJson. The mode tests then run from the cheapest way to play to the dearest,
// and their order matters.
Plan makePlan(const Info& info, const Caps& caps, std::string_view preferLang, std::vector<Sidecar> sidecars) {
  Plan plan;
  plan.sidecars = std::move(sidecars);
  for (const auto& t : info.tracks) {
    if (t.kind != "subtitle") continue;
    TrackPlan tp;
    tp.index = t.index;
    if (isTextSubtitle(t.codec)) {
      tp.action = Action::transcode;
      tp.codecs = "wvtt";
    } else {
      tp.reason = "picture subtitles (" + t.codec + ") are not converted to text";
    }
    plan.subtitles.push_back(tp);
  }
  const Track* video = nullptr;
  // Only the first video track is planned.
  for (const auto& t : info.tracks)
    if (t.kind == "video" && !video) video = &t;

  const Track* chosen = nullptr;
  for (const auto& t : info.tracks) {
    if (t.kind == "audio") {
      TrackPlan tp;
      tp.index = t.index;
      if (isCopyableAudio(t, caps)) {
        tp.action = Action::copy;
        // The worker's exact codec string is preferred; the family's common one fills in when it
        // gave none.
        tp.codecs = t.codecs.empty() ? fallbackCodecs(t) : t.codecs;
      } else {
        tp.action = Action::transcode;
        tp.codecs = "mp4a.40.2";
        tp.reason = "the client does not play " + t.codec;
      }
      plan.audio.push_back(tp);
      // The first track in the preferred language wins, even over one the file flags as default.
      // The comparison is exact, so "en" does not find "eng".
      if (!chosen && !preferLang.empty() && t.language == preferLang) chosen = &t;
    }
  }
  // Without a language match the file's default flag decides, and failing that the first audio
  // track.
  if (!chosen)
    for (const auto& t : info.tracks)
      if (t.kind == "audio" && t.isDefault) {
        chosen = &t;
        break;
      }
  if (!chosen)
    for (const auto& t : info.tracks)
      if (t.kind == "audio") {
        chosen = &t;
        break;
      }
  plan.audioDefault = chosen ? chosen->index : -1;

  if (video) {
    plan.video = video->index;
    plan.videoAction = isCopyableVideo(*video, caps) ? Action::copy : Action::transcode;
    // H.264 is the only transcoding target, so a client without it cannot be served a video that
    // has to be converted.
    if (plan.videoAction == Action::transcode && caps.count("h264") == 0) {
      plan.mode = Plan::Mode::refuse;
      plan.reason = "the client plays neither " + video->codec + " nor H.264, which it would be transcoded to";
      return plan;
    }
  }
  if (!video && !chosen) {
    plan.reason = "no video or audio track";
    return plan;
  }

  // The stream route's bytes play as they are: an MP4 whose tracks all fit,
  // with no second audio track a menu would have to offer.
  bool mp4 = info.format.rfind("mov,mp4", 0) == 0;
  // Two audio tracks rule out direct play even if both could be copied, as does a single one that
  // needs transcoding. No audio at all is fine.
  bool audioFits = plan.audio.empty() || (plan.audio.size() == 1 && plan.audio[0].action == Action::copy);
  // HEVC and VP9 in an MP4 go on to HLS although they may be copied, since only H.264 and AV1 are
  // let through here.
  if (mp4 && audioFits && plan.videoAction != Action::transcode &&
      (!video || video->codec == "h264" || video->codec == "av1")) {
    plan.mode = Plan::Mode::direct;
    plan.videoAction = video ? Action::direct : Action::none;
    for (auto& a : plan.audio) a.action = Action::direct;
    return plan;
  }
  // Tested after direct play, which cuts nothing and so needs no index.
  if (!info.indexed) {
    plan.mode = Plan::Mode::refuse;
    plan.reason = "the file has no keyframe index to cut segments from";
    return plan;
  }
  plan.mode = Plan::Mode::hls;
  return plan;
}

// Each segment starts at a keyframe and closes at the first later one at least `target` seconds
// on. With a timebase of 1/1000, a target of 6 and keys at 0, 4000, 8000 and 12000, the span is
// 6000: the first segment runs to 8000, and the second starts there and stays open, as 12000 is
// only 4000 further.
std::vector<Segment> cutSegments(const Info& info, double target) {
  std::vector<Segment> out;
  if (info.keys.empty() || info.tbNum <= 0 || info.tbDen <= 0) return out;
  const double tb = double(info.tbNum) / info.tbDen;
  const auto span = static_cast<std::int64_t>(std::ceil(target / tb));
  // An end of -1 marks a segment still open. The last one keeps it, and only its length in seconds
  // is worked out below.
  Segment cur{info.keys[0].time, -1, info.keys[0].pos, 0};
  for (std::size_t i = 1; i < info.keys.size(); ++i) {
    if (info.keys[i].time - cur.start >= span) {
      cur.end = info.keys[i].time;
      cur.seconds = double(cur.end - cur.start) * tb;
      out.push_back(cur);
      cur = Segment{info.keys[i].time, -1, info.keys[i].pos, 0};
    }
  }
  std::int64_t end = info.end;
  // Used when the probe gave no end beyond the last cut. The rest of the duration stands in, and
  // at least 0.1 s, so the last segment has a positive length even if the duration is missing too.
  if (end <= cur.start) end = cur.start + static_cast<std::int64_t>(std::ceil(std::max(info.duration - cur.start * tb, 0.1) / tb));
  cur.seconds = double(end - cur.start) * tb;
  out.push_back(cur);
  return out;
}

// Writes one variant. With video, the variant carries the video alone and each audio track is a
// rendition beside it; without video, the default audio track is itself the variant.
std::string masterPlaylist(const Info& info, const Plan& plan, std::string_view query) {
  std::string q(query);
  std::string m = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  int ordinal = 0;
  for (const auto& a : plan.audio) {
    // Counted before the skips, so "Audio 2" is the second audio track of the plan whatever was
    // left out before it.
    ++ordinal;
    const Track* t = info.track(a.index);
    if (!t) continue;
    if (plan.video < 0) continue;  // audio only: the main variant is the audio
    m += "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"" + quoted(trackName(*t, ordinal)) + "\"";
    if (!t->language.empty() && t->language != "und") m += ",LANGUAGE=\"" + quoted(t->language) + "\"";
    m += a.index == plan.audioDefault ? ",DEFAULT=YES,AUTOSELECT=YES" : ",DEFAULT=NO,AUTOSELECT=YES";
    // A transcoded track is announced with at most two channels: 6 become 2, while a copied track
    // keeps its 6.
    if (t->channels > 0) m += ",CHANNELS=\"" + std::to_string(a.action == Action::transcode ? std::min(t->channels, 2) : t->channels) + "\"";
    // In these URLs v=-1 or a=-1 means the playlist carries no track of that kind.
    m += ",URI=\"media.m3u8?" + q + "&v=-1&a=" + std::to_string(a.index) + "&am=" +
         std::string(renditionMode(a.action, false)) + "\"\n";
  }
  bool subs = false;
  ordinal = 0;
  for (const auto& sp : plan.subtitles) {
    ++ordinal;
    const Track* t = info.track(sp.index);
    // Picture subtitles have no text to serve, so they are not offered in the menu.
    if (!t || sp.action == Action::none) continue;
    subs = true;
    m += "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"" + quoted(trackName(*t, ordinal)) + "\"";
    if (!t->language.empty() && t->language != "und") m += ",LANGUAGE=\"" + quoted(t->language) + "\"";
    m += std::string(",DEFAULT=NO,AUTOSELECT=YES,FORCED=") + (t->forced ? "YES" : "NO");
    m += ",URI=\"subs.m3u8?" + q + "&s=" + std::to_string(sp.index) + "\"\n";
  }
  // Subtitle files join the same group as the embedded tracks, but are addressed by file (f)
  // rather than by track (s).
  for (const auto& sc : plan.sidecars) {
    subs = true;
    m += "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"" + quoted(sc.name) + "\"";
    if (!sc.language.empty()) m += ",LANGUAGE=\"" + quoted(sc.language) + "\"";
    m += ",DEFAULT=NO,AUTOSELECT=YES,FORCED=NO,URI=\"subs.m3u8?" + q + "&f=" + std::to_string(sc.file) + "\"\n";
  }
  std::string codecs = codecsAttribute(info, plan);
  std::string uri;
  if (plan.video >= 0) {
    uri = "media.m3u8?" + q + "&v=" + std::to_string(plan.video) + "&a=-1&am=" +
          std::string(renditionMode(plan.videoAction, true));
  } else {
    std::string_view am = "copy";
    for (const auto& a : plan.audio)
      if (a.index == plan.audioDefault) am = renditionMode(a.action, false);
    uri = "media.m3u8?" + q + "&v=-1&a=" + std::to_string(plan.audioDefault) + "&am=" + std::string(am);
  }
  // HLS requires a BANDWIDTH; with a single variant a player has no other to weigh it against, so
  // a constant does.
  m += "#EXT-X-STREAM-INF:BANDWIDTH=8000000,CODECS=\"" + quoted(codecs) + "\"";
  if (const Track* v = info.track(plan.video); v && v->width > 0 && v->height > 0) {
    // A player sizes its picture and picks renditions by it: the size it gets.
    Size size = plan.videoAction == Action::transcode ? transcodedSize(v->width, v->height) : Size{v->width, v->height};
    m += ",RESOLUTION=" + std::to_string(size.width) + "x" + std::to_string(size.height);
  }
  // A group may be named only if EXT-X-MEDIA lines define it, so these tests mirror the conditions
  // of the loops above.
  if (plan.video >= 0 && !plan.audio.empty()) m += ",AUDIO=\"audio\"";
  if (subs) m += ",SUBTITLES=\"subs\"";
  m += "\n" + uri + "\n";
  return m;
}

// The video and audio indexes and the mode go into every URL, so a request for a segment says by
// itself what to produce. The number n is an index into `segs` and holds only for the same cut.
std::string mediaPlaylist(const std::vector<Segment>& segs, std::string_view query, int video, int audio,
                          std::string_view mode) {
  std::string q = std::string(query) + "&v=" + std::to_string(video) + "&a=" + std::to_string(audio) + "&am=" +
                  std::string(mode);
  double longest = 0;
  // With segments of 6 and 8.5 s the target duration below becomes 9; with 8.4 s as the longest it
  // is 8.
  for (const auto& s : segs) longest = std::max(longest, s.seconds);
  // EXTINF rounded to the nearest integer may not exceed the target duration.
  std::string m = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:" +
                  std::to_string(static_cast<long long>(std::floor(longest + 0.5)) + 0) +
                  "\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  // Fragmented MP4 segments cannot be decoded without the track setup in this initialization
  // section.
  m += "#EXT-X-MAP:URI=\"init.mp4?" + q + "\"\n";
  for (std::size_t i = 0; i < segs.size(); ++i) {
    m += "#EXTINF:" + fixed(segs[i].seconds, 6) + ",\n";
    m += "seg.m4s?" + q + "&n=" + std::to_string(i) + "\n";
  }
  m += "#EXT-X-ENDLIST\n";
  return m;
}

// A `stream` of 0 or more asks for an embedded track, cut at the same times as the video.
// Otherwise `file` is served whole, as one segment.
std::string subtitlePlaylist(const std::vector<Segment>& segs, std::string_view query, int stream, int file) {
  std::string q(query);
  q += stream >= 0 ? "&s=" + std::to_string(stream) : "&f=" + std::to_string(file);
  double longest = 0, total = 0;
  for (const auto& s : segs) {
    longest = std::max(longest, s.seconds);
    total += s.seconds;
  }
  // The single segment lasts as long as all the others together, and the target duration has to
  // cover it.
  if (stream < 0) longest = total;
  std::string m = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:" +
                  std::to_string(static_cast<long long>(std::floor(longest + 0.5))) +
                  "\n#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-MEDIA-SEQUENCE:0\n";
  if (stream >= 0) {
    for (std::size_t i = 0; i < segs.size(); ++i)
      m += "#EXTINF:" + fixed(segs[i].seconds, 6) + ",\nsub.vtt?" + q + "&n=" + std::to_string(i) + "\n";
  } else {
    m += "#EXTINF:" + fixed(total, 6) + ",\nsub.vtt?" + q + "&n=0\n";
  }
  m += "#EXT-X-ENDLIST\n";
  return m;
}

// Names the video codec, then that of the default audio track alone. A copied H.264 track without
// an exact name and transcoded audio give "avc1.640028,mp4a.40.2"; audio alone gets no leading
// comma.
std::string codecsAttribute(const Info& info, const Plan& plan) {
  std::string out;
  if (const Track* t = info.track(plan.video))
    out = plan.videoAction == Action::transcode ? std::string(kTranscodedVideo)
                                                : t->codecs.empty() ? fallbackCodecs(*t) : t->codecs;
  for (const auto& a : plan.audio)
    if (a.index == plan.audioDefault && !a.codecs.empty()) out += (out.empty() ? "" : ",") + a.codecs;
  return out;
}

// An empty `hlsBase` leaves out every subtitle link, for tracks and files alike. All strings from
// the file pass through jsonString, as titles and names may hold quotes or control characters.
std::string probeJson(const Info& info, const Plan& plan, std::string_view hlsUrl, std::string_view directUrl,
                      std::string_view hlsBase, std::string_view query) {
  const std::string vttBase = std::string(hlsBase) + "sub.vtt?" + std::string(query);
  std::string j = "{\"container\":" + jsonString(info.format) + ",\"duration\":" + fixed(info.duration, 3) +
                  ",\"keyframeIndex\":" + (info.indexed ? "true" : "false") + ",\"tracks\":[";
  bool first = true;
  for (const auto& t : info.tracks) {
    if (!first) j += ",";
    first = false;
    // Stays "none" for tracks the plan does not mention, such as a second video track.
    std::string action = "none";
    if (t.index == plan.video) action = std::string(actionName(plan.videoAction));
    for (const auto& a : plan.audio)
      if (a.index == t.index) action = std::string(actionName(a.action));
    for (const auto& s : plan.subtitles)
      if (s.index == t.index) action = std::string(actionName(s.action));
    j += "{\"index\":" + std::to_string(t.index) + ",\"kind\":" + jsonString(t.kind) +
         ",\"codec\":" + jsonString(t.codec) + ",\"profile\":" + jsonString(t.profile);
    if (t.kind == "video")
      j += ",\"bitDepth\":" + std::to_string(t.bitDepth) + ",\"width\":" + std::to_string(t.width) +
           ",\"height\":" + std::to_string(t.height);
    if (t.kind == "audio")
      j += ",\"channels\":" + std::to_string(t.channels) + ",\"sampleRate\":" + std::to_string(t.sampleRate);
    j += ",\"language\":" + jsonString(t.language) + ",\"title\":" + jsonString(t.title) +
         ",\"default\":" + (t.isDefault ? "true" : "false") + ",\"forced\":" + (t.forced ? "true" : "false") +
         ",\"codecs\":" + jsonString(t.codecs) + ",\"plan\":" + jsonString(action);
    // Linked only if the track can be turned into text, the same rule masterPlaylist follows.
    for (const auto& sp : plan.subtitles)
      if (sp.index == t.index && sp.action != Action::none && !hlsBase.empty())
        j += ",\"vtt\":" + jsonString(vttBase + "&s=" + std::to_string(t.index));
    j += "}";
  }
  j += "],\"sidecars\":[";
  for (std::size_t i = 0; i < plan.sidecars.size(); ++i) {
    const auto& sc = plan.sidecars[i];
    if (i) j += ",";
    j += "{\"file\":" + std::to_string(sc.file) + ",\"name\":" + jsonString(sc.name) +
         ",\"language\":" + jsonString(sc.language);
    if (!hlsBase.empty()) j += ",\"vtt\":" + jsonString(vttBase + "&f=" + std::to_string(sc.file));
    j += "}";
  }
  const char* mode = plan.mode == Plan::Mode::direct ? "direct" : plan.mode == Plan::Mode::hls ? "hls" : "refuse";
  j += "],\"plan\":{\"mode\":\"" + std::string(mode) + "\"";
  // Present when makePlan had something to explain, as with a refusal.
  if (!plan.reason.empty()) j += ",\"reason\":" + jsonString(plan.reason);
  j += ",\"audio\":" + std::to_string(plan.audioDefault);
  // Each playable mode has its own address; a refused file gets no "url" at all.
  if (plan.mode == Plan::Mode::hls) j += ",\"url\":" + jsonString(hlsUrl);
  if (plan.mode == Plan::Mode::direct) j += ",\"url\":" + jsonString(directUrl);
  j += "}}\n";
  return j;
}

}  // namespace p2p::media
