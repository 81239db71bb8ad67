// HLS from a torrent as a player meets it, on a profile of the emulated swarm
// (bench/netem; lan unless named): the built engine binary and its media
// worker against references measured in the same run.
//
//   media_bench [runs = 3] [profile = lan]
//
// Fixtures, made once: 60 s of 640x360 H.264 + AC-3 5.1 + SRT in Matroska
// (tests/support/media's mkvH264Ac3Srt, about 8 MiB, 64 KiB pieces), whose
// video is copied and whose audio is made AAC for a browser; and 30 s of
// 1920x1080 HEVC + AAC in Matroska at about 5 Mbit/s (256 KiB pieces), whose
// video is made 720p H.264 for a client that plays no HEVC. Each is seeded by
// the profile's three peers (1 MiB/s each) behind their relays; the swarm's
// capacity is their caps together.
// Every run:
//   cold:      a fresh engine per rendition (copy video, AAC audio, 720p
//              video): the master playlist, the rendition's playlist, its
//              init and segment 0, in order, as a player asks for them, timed
//              from the master request (which adds the torrent: metadata and
//              probe included). Reference: ffmpeg making the same cut from the
//              local file, plus the segment's span (bytes between its keyframe
//              and the next) at the capacity. The master request alone and the
//              segment request alone are printed too.
//   playlists: on the copy engine, after a /probe: master + media playlist
//              (median of 5). Reference: ffprobe on the local file.
//   rendition: on each cold engine, every segment of its rendition in order:
//              the CPU seconds of the workers (the engine's reaped children,
//              cutime + cstime) per media second, as % of a core; for the
//              720p transcode also media seconds per wall second; and what
//              each worker read of the file (Vornex-Source-Bytes) against the
//              segment's span. References: ffmpeg doing the whole rendition
//              from the local file in one process (its CPU, its speed), the
//              spans from ffprobe's packets. Then a few segments asked again,
//              their pieces local by now: the worker's own time, against
//              ffmpeg making the same cut from the local file.
//   browser:   a fresh engine; headless chromium plays the copy file through
//              hls.js (tests/browser/hls_bench.mjs), then seeks to 70 %, past
//              what hls.js has buffered. Reference: ffprobe plus the slower of
//              the video and audio cuts of the segment, plus its span at the
//              capacity (the seek: the same without ffprobe).
// The first run also asks for three 720p segments at once, one more than the
// engine transcodes at a time on two cores, and prints how it answers.
// Prints one JSON line per figure (median of the runs, their spread, the
// reference's median, the ratio, the target) and a table. Starts peers and the
// engine (its DHT on): run it inside a network namespace whose only interface
// is loopback (scripts/in-netns.sh).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/bench_util.hpp"
#include "bench/local_packets.hpp"
#include "bench/netem/profiles.hpp"
#include "tests/support/e2e_engine.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/media.hpp"
#include "tests/support/swarm.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vbench::Clock;
using vbench::median;
using vbench::secs;
using vtest::e2e::Engine;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

void note(const char* fmt, auto... args) {
  std::fprintf(stderr, fmt, args...);
  std::fflush(stderr);
}

// ---- figures -------------------------------------------------------------------------

struct Figure {
  std::string name, unit, target;
  std::vector<double> values, refs;
  std::string why;  // set when the figure could not be measured
};
std::vector<Figure> figures;

Figure& fig(const std::string& name, const std::string& unit, const std::string& target) {
  for (auto& f : figures)
    if (f.name == name) return f;
  figures.push_back({name, unit, target, {}, {}, ""});
  return figures.back();
}

void add(const std::string& name, const std::string& unit, const std::string& target, double v, double ref) {
  auto& f = fig(name, unit, target);
  f.values.push_back(v);
  f.refs.push_back(ref);
}

void unmeasured(const std::string& name, const std::string& unit, const std::string& target, const std::string& why) {
  auto& f = fig(name, unit, target);
  if (f.why.empty()) f.why = why;
}

std::string list(const std::vector<double>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    char b[32];
    std::snprintf(b, sizeof b, "%s%.4g", i ? "," : "", v[i]);
    s += b;
  }
  return s + "]";
}

std::string jsonEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  return out;
}

std::string profileName = "lan";

void printFigures() {
  for (auto& f : figures) {
    if (f.values.empty()) {
      std::printf("{\"bench\":\"media\",\"profile\":\"%s\",\"figure\":\"%s\",\"value\":null,\"unit\":\"%s\","
                  "\"target\":\"%s\",\"not_measured\":\"%s\"}\n",
                  profileName.c_str(), f.name.c_str(), f.unit.c_str(), f.target.c_str(), jsonEscape(f.why).c_str());
      continue;
    }
    double v = median(f.values), ref = median(f.refs);
    auto [lo, hi] = std::minmax_element(f.values.begin(), f.values.end());
    std::printf(
        "{\"bench\":\"media\",\"profile\":\"%s\",\"figure\":\"%s\",\"value\":%.4f,\"min\":%.4f,\"max\":%.4f,"
        "\"runs\":%s,\"unit\":\"%s\",\"reference\":%.4f,\"references\":%s,\"ratio\":%.3f,\"target\":\"%s\"}\n",
        profileName.c_str(), f.name.c_str(), v, *lo, *hi, list(f.values).c_str(), f.unit.c_str(), ref, list(f.refs).c_str(),
        ref > 0 ? v / ref : 0, f.target.c_str());
  }
  std::printf("\n%-38s %4s %10s %-17s %10s %7s  %s\n", ("profile " + profileName).c_str(), "runs", "median", "spread", "reference", "ratio",
              "unit, target");
  for (auto& f : figures) {
    if (f.values.empty()) {
      std::printf("%-38s %4d %10s %-17s %10s %7s  %s %s (not measured: %s)\n", f.name.c_str(), 0, "-", "-", "-", "-",
                  f.unit.c_str(), f.target.c_str(), f.why.c_str());
      continue;
    }
    double v = median(f.values), ref = median(f.refs);
    auto [lo, hi] = std::minmax_element(f.values.begin(), f.values.end());
    char spread[64];
    std::snprintf(spread, sizeof spread, "%.3g-%.3g", *lo, *hi);
    std::printf("%-38s %4zu %10.3f %-17s %10.3f %7.2f  %s %s\n", f.name.c_str(), f.values.size(), v, spread, ref,
                ref > 0 ? v / ref : 0, f.unit.c_str(), f.target.c_str());
  }
  std::fflush(stdout);
}

// ---- the local file ----------------------------------------------------------------------

using vbench::Packet;
using vbench::packetsOf;

struct Playlist {
  std::vector<double> extinf;
  std::vector<std::string> uris;
  std::string map;
  double seconds() const {
    double s = 0;
    for (double x : extinf) s += x;
    return s;
  }
};

Playlist parsePlaylist(const std::string& text) {
  Playlist p;
  std::istringstream in(text);
  std::string line;
  for (int i = 0; i < 100000 && std::getline(in, line); ++i) {
    if (line.rfind("#EXTINF:", 0) == 0) p.extinf.push_back(std::atof(line.c_str() + 8));
    else if (line.rfind("#EXT-X-MAP:URI=\"", 0) == 0) p.map = line.substr(16, line.size() - 17);
    else if (!line.empty() && line[0] != '#') p.uris.push_back(line);
  }
  return p;
}

// Where each segment of a playlist lies in the file: its keyframe's time and
// position (segments start at the video keyframe at the sum of the EXTINFs
// before them) and its span, up to the next segment's keyframe (the last one:
// to the end of the file's media).
struct Cut {
  double t = 0, seconds = 0;
  std::uint64_t pos = 0, span = 0;
};

std::vector<Cut> cutsOf(const std::vector<Packet>& packets, const Playlist& pl) {
  std::vector<const Packet*> keys;
  std::uint64_t end = 0;
  for (auto& p : packets) {
    if (p.key) keys.push_back(&p);
    end = std::max(end, p.pos + p.size);
  }
  std::sort(keys.begin(), keys.end(), [](auto* a, auto* b) { return a->t < b->t; });
  if (keys.empty()) fail("no video keyframes in the local file");
  std::vector<Cut> cuts;
  double at = keys[0]->t;
  for (double s : pl.extinf) {
    const Packet* best = keys[0];
    for (auto* k : keys)
      if (std::abs(k->t - at) < std::abs(best->t - at)) best = k;
    cuts.push_back({best->t, s, best->pos, 0});
    at += s;
  }
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    std::uint64_t next = i + 1 < cuts.size() ? cuts[i + 1].pos : end;
    cuts[i].span = next > cuts[i].pos ? next - cuts[i].pos : 0;
  }
  return cuts;
}

// CPU seconds of this process's reaped children so far.
double childrenCpu() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of another process's reaped children (cutime + cstime): the
// engine's media workers, which it waits for before it answers.
double reapedChildrenCpu(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) fail("no /proc stat for the engine");
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields after the name: state is the 3rd; cutime and cstime the 16th and 17th.
  for (int f = 3; f <= 17 && rest >> field; ++f)
    if (f == 16 || f == 17) ticks += std::atof(field.c_str());
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct LocalRun {
  double wall = 0, cpu = 0;
};

// One ffmpeg or ffprobe command on the local file: its wall time and CPU.
LocalRun local(const std::vector<std::string>& argv) {
  double cpu0 = childrenCpu();
  auto st = Clock::now();
  auto r = vtest::run(argv, 300s);
  LocalRun l{secs(Clock::now() - st), childrenCpu() - cpu0};
  if (r.timedOut || r.status.code != 0) fail(argv[0] + " on the local file: " + r.err.substr(0, 500));
  return l;
}

enum class Mode { copy, aac, h264 };

// ffmpeg making what the worker makes from [at, at + seconds) of the local
// file (all of it when seconds <= 0): one track as fragmented MP4.
std::vector<std::string> cutCommand(const std::string& path, Mode m, double at, double seconds) {
  std::vector<std::string> a = {"ffmpeg", "-hide_banner", "-nostdin", "-nostats", "-loglevel", "error"};
  if (at > 0) a.insert(a.end(), {"-ss", std::to_string(at)});
  a.insert(a.end(), {"-i", path});
  if (seconds > 0) a.insert(a.end(), {"-t", std::to_string(seconds)});
  switch (m) {
    case Mode::copy: a.insert(a.end(), {"-map", "0:v:0", "-c", "copy"}); break;
    case Mode::aac: a.insert(a.end(), {"-map", "0:a:0", "-c:a", "aac", "-ac", "2"}); break;
    case Mode::h264:
      // The worker's encoder settings: veryfast, CRF 22, no B-frames, at most 720 lines.
      a.insert(a.end(), {"-map", "0:v:0", "-c:v", "libx264", "-preset", "veryfast", "-crf", "22", "-bf", "0",
                         "-vf", "scale=-2:720", "-pix_fmt", "yuv420p"});
      break;
  }
  a.insert(a.end(), {"-f", "mp4", "-movflags", "frag_keyframe+empty_moov+default_base_moof", "-y", "/dev/null"});
  return a;
}

// ---- the engine's side ----------------------------------------------------------------

struct Route {
  const Engine& eng;
  std::string query;  // ih=&tr=
  netem::EmulatedSwarm& es;
  std::string hls() const { return "/" + eng.token() + "/hls/"; }
  vtest::http::Response get(const std::string& target, std::chrono::milliseconds t = 120s) const {
    return vtest::http::get(eng.port(), target, {}, t);
  }
  std::string must(const std::string& target, std::chrono::milliseconds t = 120s) const {
    auto r = get(target, t);
    if (r.status != 200) fail(target.substr(0, 60) + ": " + std::to_string(r.status) + " " + r.body + r.error);
    return r.body;
  }
};

// The master playlist's URIs: the main variant's, then each audio rendition's.
std::vector<std::string> masterUris(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  std::regex uri("URI=\"([^\"]+)\"");
  for (int i = 0; i < 10000 && std::getline(in, line); ++i) {
    std::smatch m;
    if (!line.empty() && line[0] != '#') out.insert(out.begin(), line);
    else if (line.rfind("#EXT-X-MEDIA:TYPE=AUDIO", 0) == 0 && std::regex_search(line, m, uri)) out.push_back(m[1]);
  }
  return out;
}

struct Segment {
  std::string body;
  std::int64_t sourceBytes = -1;  // -1: the engine did not say
  int busy = 0;                   // 503 answers before it
};

// A segment, asked again after Retry-After when the engine is busy, as hls.js
// does; bounded.
Segment fetchSegment(const Route& r, const std::string& uri) {
  Segment s;
  for (int i = 0; i < 30; ++i) {
    auto resp = r.get(r.hls() + uri, 300s);
    if (resp.status == 503) {
      ++s.busy;
      double after = resp.header("Retry-After") ? std::atof(resp.header("Retry-After")->c_str()) : 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(1000 * std::clamp(after, 0.1, 5.0))));
      continue;
    }
    if (resp.status != 200) fail("segment " + uri.substr(uri.rfind("&n=")) + ": " + std::to_string(resp.status) + " " +
                                 resp.body + resp.error);
    s.body = std::move(resp.body);
    if (auto b = resp.header("Vornex-Source-Bytes")) s.sourceBytes = std::atoll(b->c_str());
    return s;
  }
  fail("segment " + uri + ": still busy after 30 tries");
}

struct Cold {
  double total = 0, master = 0, media = 0, init = 0, seg = 0;
  std::uint64_t masterBytes = 0, segBytes = 0;  // what crossed the relays meanwhile
  netem::EmulatedSwarm::Delivering segPeers;     // the peers that delivered during segment 0's
  std::string uri;  // the rendition's playlist
  Playlist pl;
  Segment first;
};

// From the master playlist to segment 0 of one rendition (0: the main
// variant's video, 1: the first audio rendition), as a player asks.
Cold coldFirstSegment(const Route& r, int rendition, const std::string& wantMode) {
  Cold c;
  auto crossed = r.es.deliveredBytes();
  auto st = Clock::now();
  std::string master = r.must(r.hls() + "master.m3u8?" + r.query);
  c.master = secs(Clock::now() - st);
  c.masterBytes = r.es.deliveredBytes() - crossed;
  auto uris = masterUris(master);
  if (uris.size() <= static_cast<std::size_t>(rendition)) fail("master playlist without rendition: " + master);
  c.uri = uris[static_cast<std::size_t>(rendition)];
  if (c.uri.find("&am=" + wantMode) == std::string::npos) fail("expected am=" + wantMode + " in " + c.uri);
  auto t = Clock::now();
  c.pl = parsePlaylist(r.must(r.hls() + c.uri));
  c.media = secs(Clock::now() - t);
  if (c.pl.uris.empty() || c.pl.map.empty()) fail("empty media playlist for " + c.uri);
  t = Clock::now();
  r.must(r.hls() + c.pl.map);
  c.init = secs(Clock::now() - t);
  t = Clock::now();
  crossed = r.es.deliveredBytes();
  auto perPeer = r.es.deliveredPerPeer();
  c.first = fetchSegment(r, c.pl.uris[0]);
  c.seg = secs(Clock::now() - t);
  c.segBytes = r.es.deliveredBytes() - crossed;
  c.segPeers = r.es.delivering(perPeer, r.es.deliveredPerPeer());
  c.total = secs(Clock::now() - st);
  return c;
}

void coldBytes(const Cold& c) {
  note("    crossed the relays: %.2f MiB during the master request, %.2f MiB during segment 0's (%.2f MiB/s; %d "
       "peers delivered, %.1f MiB/s together)\n",
       c.masterBytes / kMiB, c.segBytes / kMiB, c.segBytes / kMiB / std::max(0.001, c.seg), c.segPeers.peers,
       c.segPeers.rate / kMiB);
}

struct Pass {
  double wall = 0, cpu = 0, media = 0;
  double engineCpu = 0;  // the engine's own, beside its workers'
  std::vector<std::int64_t> source;  // per segment
  int busy = 0;
};

// Every segment of a rendition in order, one at a time.
Pass fetchRendition(const Route& r, const Cold& c) {
  Pass p;
  p.media = c.pl.seconds();
  double cpu0 = reapedChildrenCpu(r.eng.pid()), own0 = vbench::procStat(r.eng.pid()).cpuSeconds;
  auto st = Clock::now();
  r.must(r.hls() + c.pl.map);
  for (const auto& uri : c.pl.uris) {
    auto s = fetchSegment(r, uri);
    p.source.push_back(s.sourceBytes);
    p.busy += s.busy;
  }
  p.wall = secs(Clock::now() - st);
  p.cpu = reapedChildrenCpu(r.eng.pid()) - cpu0;
  p.engineCpu = vbench::procStat(r.eng.pid()).cpuSeconds - own0;
  return p;
}

// What each worker read against its segment's span: the mean per segment, and
// the segment that read the most beyond its own.
void sourceFigures(const std::string& what, const Pass& p, const std::vector<Cut>& cuts) {
  const std::string target = "<= 1.15 x span";
  if (p.source.empty() || p.source[0] < 0) {
    unmeasured("source_kib_per_segment_" + what, "KiB", target, "the engine sends no Vornex-Source-Bytes");
    return;
  }
  double read = 0, span = 0, worst = -1, worstRead = 0, worstSpan = 0;
  std::size_t worstAt = 0;
  for (std::size_t i = 0; i < p.source.size() && i < cuts.size(); ++i) {
    read += static_cast<double>(p.source[i]);
    span += static_cast<double>(cuts[i].span);
    double ratio = static_cast<double>(p.source[i]) / std::max<double>(1, static_cast<double>(cuts[i].span));
    if (ratio > worst) {
      worst = ratio;
      worstRead = static_cast<double>(p.source[i]);
      worstSpan = static_cast<double>(cuts[i].span);
      worstAt = i;
    }
  }
  std::string each;
  for (std::size_t i = 0; i < p.source.size() && i < cuts.size(); ++i)
    each += (i ? " " : "") + std::to_string(p.source[i] / 1024) + "/" + std::to_string(cuts[i].span / 1024);
  note("  %s, KiB read/span per segment: %s\n", what.c_str(), each.c_str());
  double n = static_cast<double>(std::min(p.source.size(), cuts.size()));
  add("source_kib_per_segment_" + what, "KiB", target, read / n / 1024, span / n / 1024);
  add("source_kib_worst_segment_" + what, "KiB", target, worstRead / 1024, worstSpan / 1024);
  note("  %s: %.0f KiB read per segment against a span of %.0f KiB (%.2fx); worst: segment %zu, %.0f of %.0f KiB\n",
       what.c_str(), read / n / 1024, span / n / 1024, read / std::max(1.0, span), worstAt, worstRead / 1024,
       worstSpan / 1024);
}

// Segments asked again once the rendition has been read whole, so that
// their pieces are local: the worker's own cost, against ffmpeg making the
// same cuts from the local file.
void warmFigures(const std::string& what, const Route& r, const Cold& c, const std::vector<Cut>& cuts,
                 const std::string& file, Mode m, const std::vector<std::size_t>& which) {
  std::vector<double> took, refs;
  for (std::size_t i : which) {
    if (i >= c.pl.uris.size() || i >= cuts.size()) continue;
    auto st = Clock::now();
    fetchSegment(r, c.pl.uris[i]);
    took.push_back(secs(Clock::now() - st));
    refs.push_back(local(cutCommand(file, m, cuts[i].t, cuts[i].seconds)).wall);
  }
  if (took.empty()) return;
  add("segment_local_pieces_" + what, "s", "-", median(took), median(refs));
  note("  %s segments with their pieces local: %.3f s (ffmpeg on the local file %.3f s)\n", what.c_str(),
       median(took), median(refs));
}

std::size_t segmentAt(const Playlist& pl, double t) {
  double sum = 0;
  for (std::size_t i = 0; i < pl.extinf.size(); ++i) {
    if (t < sum + pl.extinf[i]) return i;
    sum += pl.extinf[i];
  }
  return pl.extinf.empty() ? 0 : pl.extinf.size() - 1;
}

double jsonNumber(const std::string& line, const std::string& key) {
  auto at = line.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::atof(line.c_str() + at + key.size() + 3);
}

// python3's static file server for the page of tests/browser.
class PageServer {
 public:
  PageServer() {
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      port_ = vtest::freePort("127.0.0.1");
      vtest::SpawnOptions so;
      so.cwd = std::string(VORNEX_SOURCE_DIR) + "/tests/browser";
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
  std::uint16_t port() const { return port_; }

 private:
  vtest::Subprocess proc_;
  std::uint16_t port_ = 0;
  bool ready_ = false;
};

std::string browserMissing() {
  const std::string dir = std::string(VORNEX_SOURCE_DIR) + "/tests/browser";
  if (::access("/usr/bin/chromium", X_OK) != 0) return "chromium is not installed (scripts/setup.sh --test)";
  if (!fs::exists(dir + "/node_modules/playwright-core/package.json") ||
      !fs::exists(dir + "/node_modules/hls.js/dist/hls.min.js"))
    return "no playwright-core or hls.js in tests/browser/node_modules (scripts/setup.sh --test)";
  if (!fs::exists(dir + "/hls_bench.mjs")) return "tests/browser/hls_bench.mjs is missing";
  if (vtest::run({"node", "--version"}, 30s).status.code != 0) return "no node";
  return "";
}

// 30 s of 1080p HEVC + AAC at about 5 Mbit/s, a keyframe every 2 s.
std::string makeHevc1080(const std::string& dir) {
  std::string out = dir + "/hevc-1080p.mkv";
  auto r = vtest::run({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                       "testsrc2=size=1920x1080:rate=25:duration=30", "-f", "lavfi", "-i",
                       "sine=frequency=440:sample_rate=48000:duration=30", "-map", "0:v", "-map", "1:a", "-c:v",
                       "libx265", "-preset", "ultrafast", "-x265-params",
                       "log-level=error:keyint=50:min-keyint=50:scenecut=0:bframes=2", "-b:v", "5M", "-pix_fmt",
                       "yuv420p", "-c:a", "aac", "-ac", "2", "-metadata:s:a:0", "language=eng", "-f", "matroska", out},
                      900s);
  if (r.timedOut || r.status.code != 0) fail("ffmpeg (1080p HEVC): " + r.err.substr(0, 500));
  return out;
}

double probeSeconds(const std::string& path) {
  return local({"ffprobe", "-v", "error", "-show_format", "-show_streams", path}).wall;
}

}  // namespace

int bench(int argc, char** argv);

int main(int argc, char** argv) {
  try {
    return bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "media_bench: %s\n", e.what());
    return 1;
  }
}

int bench(int argc, char** argv) {
  const int runs = std::max(1, argc > 1 ? std::atoi(argv[1]) : 3);
  if (!vtest::e2e::loopbackOnly()) fail("run me inside a loopback-only network namespace (scripts/in-netns.sh)");
  const auto benchStart = Clock::now();
  if (argc > 2) profileName = argv[2];
  const netem::Profile& prof = netem::profile(profileName);
  double capacity = 0;
  for (auto& p : prof.peers) capacity += p.rateMiB * kMiB;

  vtest::TempDir work("media-bench");
  auto t0 = Clock::now();
  std::string copyFile = work.path() + "/h264-ac3-srt.mkv";
  vtest::makeFixture(copyFile, vtest::Fixture::mkvH264Ac3Srt, 60);
  std::string hevcFile = makeHevc1080(work.path());
  note("fixtures made in %.0f s\n", secs(Clock::now() - t0));
  vtest::LoopbackSwarm swarm;
  const auto& tc = swarm.addContent(copyFile, 16);
  const auto& th = swarm.addContent(hevcFile, 18);
  copyFile = tc.contentPath();
  hevcFile = th.contentPath();
  const auto copyPackets = packetsOf(copyFile), hevcPackets = packetsOf(hevcFile);
  note("copy fixture: %.2f MiB, %d pieces of %d KiB; 1080p fixture: %.2f MiB, %d pieces of %d KiB\n",
       tc.totalSize / kMiB, tc.numPieces, tc.pieceSize / 1024, th.totalSize / kMiB, th.numPieces, th.pieceSize / 1024);
  t0 = Clock::now();
  netem::EmulatedSwarm esCopy(prof, swarm, tc);
  netem::EmulatedSwarm esHevc(prof, swarm, th);
  note("profile %s: %zu seeders per torrent, %.1f MiB/s together; up in %.1f s\n", profileName.c_str(), prof.peers.size(),
       capacity / kMiB, secs(Clock::now() - t0));
  auto queryOf = [](const vtest::Torrent& t, const netem::EmulatedSwarm& es) {
    return "ih=" + t.infoHash + "&tr=" + vtest::urlEncode(es.announceUrl());
  };

  const std::string noBrowser = browserMissing();
  std::unique_ptr<PageServer> pages;
  if (noBrowser.empty()) {
    pages = std::make_unique<PageServer>();
    if (!pages->ready()) fail("python3 -m http.server did not start");
  } else {
    note("browser figures skipped: %s\n", noBrowser.c_str());
  }
  const double maxBenchSeconds = 15 * 60;

  // A fresh torrent's first segment of one rendition, with its figures: the
  // whole (master request included), the master alone, the segment alone.
  struct ColdRun {
    Cold c;
    std::vector<Cut> cuts;
  };
  auto coldFigures = [&](const std::string& what, const char* target, const Route& r, int rendition,
                         const std::string& mode, const std::string& file, const std::vector<Packet>& packets,
                         Mode local_) {
    ColdRun out{coldFirstSegment(r, rendition, mode), {}};
    const Cold& c = out.c;
    out.cuts = cutsOf(packets, c.pl);
    const Cut& k = out.cuts[0];
    double cut = local(cutCommand(file, local_, k.t, k.seconds)).wall;
    double ref = cut + static_cast<double>(k.span) / capacity;
    add("first_segment_cold_" + what, "s", target, c.total, ref);
    add("first_segment_cold_" + what + "_master", "s", "-", c.master, probeSeconds(file));
    add("first_segment_cold_" + what + "_seg_only", "s", "-", c.seg, ref);
    note("  cold %s: %.3f s (master %.3f, media %.3f, init %.3f, segment 0 %.3f: %lld source bytes, span %llu); "
         "reference %.3f s (cut %.3f)\n",
         what.c_str(), c.total, c.master, c.media, c.init, c.seg, static_cast<long long>(c.first.sourceBytes),
         static_cast<unsigned long long>(k.span), ref, cut);
    coldBytes(c);
    return out;
  };
  // Every segment of that rendition in order: the workers' CPU per stream,
  // against ffmpeg doing the whole rendition from the local file.
  struct RenditionRun {
    Pass p;
    LocalRun whole;
  };
  auto renditionFigures = [&](const std::string& what, const char* cpuTarget, const Route& r, const ColdRun& cold,
                              const std::string& file, Mode local_) {
    RenditionRun out{fetchRendition(r, cold.c), local(cutCommand(file, local_, 0, 0))};
    const Pass& p = out.p;
    add("cpu_per_stream_" + what, "% core", cpuTarget, 100 * p.cpu / p.media, 100 * out.whole.cpu / p.media);
    note("  %s rendition: %zu segments, %.1f media s in %.2f s (%.2fx), workers %.2f CPU s, engine %.2f, %d busy "
         "answers; local ffmpeg %.2f s, %.2f CPU s\n",
         what.c_str(), p.source.size(), p.media, p.wall, p.media / p.wall, p.cpu, p.engineCpu, p.busy, out.whole.wall,
         out.whole.cpu);
    sourceFigures(what, p, cold.cuts);
    return out;
  };

  for (int run = 0; run < runs; ++run) {
    if (secs(Clock::now() - benchStart) > maxBenchSeconds) {
      note("stopping after %d runs: past the bench's time bound\n", run);
      break;
    }
    note("---- run %d of %d (%.0f s in)\n", run + 1, runs, secs(Clock::now() - benchStart));
    try {
      // ---- copy video: cold, playlists after a probe, the whole rendition
      esCopy.beginRun();
      Playlist copyPl;
      std::vector<Cut> copyCuts;
      {
        Engine eng;
        if (!eng.ok()) fail(eng.diagnostics());
        Route r{eng, queryOf(tc, esCopy), esCopy};
        ColdRun cold = coldFigures("copy", "<= 0.5", r, 0, "copy", copyFile, copyPackets, Mode::copy);
        copyPl = cold.c.pl;
        copyCuts = cold.cuts;

        r.must("/" + eng.token() + "/probe?" + r.query);
        std::vector<double> ts;
        for (int i = 0; i < 5; ++i) {
          auto st = Clock::now();
          r.must(r.hls() + "master.m3u8?" + r.query, 10s);
          r.must(r.hls() + cold.c.uri, 10s);
          ts.push_back(secs(Clock::now() - st));
        }
        auto st = Clock::now();
        auto status = eng.status(tc.infoHash);
        double statusRtt = secs(Clock::now() - st);
        add("playlists_after_probe", "s", "<= 0.3", median(ts), probeSeconds(copyFile));
        note("  playlists after a probe: %.4f s (status route round trip %.4f s)\n", median(ts), statusRtt);

        renditionFigures("copy", "<= 5", r, cold, copyFile, Mode::copy);
        warmFigures("copy", r, cold.c, cold.cuts, copyFile, Mode::copy, {1, 7, 13});
      }

      // ---- AAC audio: cold, the whole rendition
      esCopy.beginRun();
      {
        Engine eng;
        if (!eng.ok()) fail(eng.diagnostics());
        Route r{eng, queryOf(tc, esCopy), esCopy};
        ColdRun cold = coldFigures("aac", "<= 0.8", r, 1, "aac", copyFile, copyPackets, Mode::aac);
        renditionFigures("aac", "-", r, cold, copyFile, Mode::aac);
        warmFigures("aac", r, cold.c, cold.cuts, copyFile, Mode::aac, {1, 7, 13});
      }

      // ---- 1080p HEVC made 720p H.264: cold, the whole rendition
      esHevc.beginRun();
      {
        Engine eng;
        if (!eng.ok()) fail(eng.diagnostics());
        Route r{eng, queryOf(th, esHevc), esHevc};
        ColdRun cold = coldFigures("h264_720p", "<= 4", r, 0, "h264", hevcFile, hevcPackets, Mode::h264);
        const Cold& c = cold.c;
        RenditionRun rr = renditionFigures("h264_720p", "-", r, cold, hevcFile, Mode::h264);
        add("transcode_720p_speed", "x real time", ">= 1.2", rr.p.media / rr.p.wall, rr.p.media / rr.whole.wall);
        warmFigures("h264_720p", r, c, cold.cuts, hevcFile, Mode::h264, {1});

        if (run == 0 && c.pl.uris.size() > 3) {
          // One more transcode than the engine runs at once: the odd one out
          // must be told at once, and when to come back.
          std::vector<vtest::http::Response> rs(3);
          std::vector<double> took(3);
          std::vector<std::thread> ts;
          for (int i = 0; i < 3; ++i)
            ts.emplace_back([&, i] {
              auto st = Clock::now();
              rs[static_cast<std::size_t>(i)] = r.get(r.hls() + c.pl.uris[static_cast<std::size_t>(i + 1)], 300s);
              took[static_cast<std::size_t>(i)] = secs(Clock::now() - st);
            });
          for (auto& t : ts) t.join();
          for (int i = 0; i < 3; ++i) {
            auto& x = rs[static_cast<std::size_t>(i)];
            note("  three 720p segments at once: #%d -> %d after %.2f s%s%s%s\n", i + 1, x.status,
                 took[static_cast<std::size_t>(i)], x.header("Retry-After") ? ", Retry-After " : "",
                 x.header("Retry-After") ? x.header("Retry-After")->c_str() : "",
                 x.status == 200 ? "" : (": " + x.body.substr(0, x.body.find('\n'))).c_str());
          }
        }
      }

      // ---- the browser: start, then a seek to 70 %
      if (!noBrowser.empty()) {
        unmeasured("browser_start_to_playing", "s", "-", noBrowser);
        unmeasured("browser_seek70_to_playing", "s", "<= 1.5", noBrowser);
      } else {
        esCopy.beginRun();
        Engine eng;
        if (!eng.ok()) fail(eng.diagnostics());
        const std::string base = "http://127.0.0.1:" + std::to_string(eng.port()) + "/" + eng.token();
        auto crossed = esCopy.deliveredBytes();
        auto res = vtest::run({"node", std::string(VORNEX_SOURCE_DIR) + "/tests/browser/hls_bench.mjs",
                               "--page=http://localhost:" + std::to_string(pages->port()) + "/hls.html",
                               "--base=" + base, "--ih=" + tc.infoHash, "--tr=" + esCopy.announceUrl(),
                               "--seek=0.7", "--timeout-ms=90000"},
                              120s);
        std::string line;
        std::istringstream lines(res.out);
        for (std::string l; std::getline(lines, l);)
          if (!l.empty() && l.front() == '{') line = l;
        if (line.find("\"ok\":true") == std::string::npos)
          fail("browser: " + line + "\n" + res.err.substr(0, 800));
        // References from the local file: what the first and the 70 %
        // segments cost to cut, video and audio, and their spans at the capacity.
        const Cut& k0 = copyCuts[0];
        std::size_t at = segmentAt(copyPl, 0.7 * copyPl.seconds());
        const Cut& k70 = copyCuts[at];
        auto refOf = [&](const Cut& k) {
          double v = local(cutCommand(copyFile, Mode::copy, k.t, k.seconds)).wall;
          double a = local(cutCommand(copyFile, Mode::aac, k.t, k.seconds)).wall;
          return std::max(v, a) + static_cast<double>(k.span) / capacity;
        };
        double startRef = probeSeconds(copyFile) + refOf(k0), seekRef = refOf(k70);
        double start = jsonNumber(line, "startToPlayingMs") / 1000, seek = jsonNumber(line, "seekToPlayingMs") / 1000,
               played = jsonNumber(line, "seekToPlayedMs") / 1000;
        add("browser_start_to_playing", "s", "-", start, startRef);
        add("browser_seek70_to_playing", "s", "<= 1.5", seek, seekRef);
        add("browser_seek70_played_0.5s", "s", "-", played, seekRef + 0.5);
        note("  browser: %.2f of the file's %.2f MiB crossed the relays while it played\n",
             (esCopy.deliveredBytes() - crossed) / kMiB, tc.totalSize / kMiB);
        auto buffered = line.find("\"bufferedAtSeek\":\"");
        note("  browser: buffered when asked to seek: %s\n",
             buffered == std::string::npos ? "?" : line.substr(buffered + 18, line.find('"', buffered + 18) - buffered - 18).c_str());
        for (const char* key : {"\"startRequests\":", "\"seekRequests\":"}) {
          auto k = line.find(key);
          if (k != std::string::npos) note("  browser: %s\n", line.substr(k, line.find(']', k) - k + 1).c_str());
        }
        auto ev = line.find("\"seekEvents\":");
        note("  browser: playing after %.2f s; seek to %.1f s (segment %zu): playing after %.2f s, 0.5 s played after "
             "%.2f s; %s\n",
             start, jsonNumber(line, "seekTo"), at, seek, played,
             ev == std::string::npos ? "" : line.substr(ev, line.find(']', ev) - ev + 1).c_str());
      }
    } catch (const std::exception& e) {
      // The figures of the other runs still stand; the table says how many runs each has.
      note("  run %d failed: %s\n", run + 1, e.what());
    }
  }
  note("relays, copy fixture:\n%s", esCopy.report().c_str());
  note("relays, 1080p fixture:\n%s", esHevc.report().c_str());
  note("bench took %.0f s\n", secs(Clock::now() - benchStart));
  printFigures();
  return 0;
}
