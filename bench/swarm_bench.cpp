// Streaming as a viewer feels it, on an emulated swarm (bench/netem): the
// built engine binary against references measured in the same run.
//
//   swarm_bench PROFILE [runs = 3] [player seconds = the profile's] [video MiB = 143]
//
// PROFILE is lan or wan (bench/netem/profiles.cpp). The fixture is an H.264 +
// AAC MP4 (faststart) at about 6.5 Mbit/s, in 256 KiB pieces, seeded by the
// profile's peers behind their relays. Every run meets fresh connections and
// restarts the profile's clock (peers that stop answering, the choker) at
// each of its phases:
//   reference: a plain libtorrent session in a child process (this binary,
//              --reference-download) downloads the whole torrent from a magnet
//              (metadata included), in sequential mode, recording when each
//              prefix of the file was complete. Its rate after metadata is the
//              profile's capacity in this run.
//   decode:    a fresh engine; ffmpeg -ss T -i URL -t 2 -f null - at T = 0 (a
//              new torrent, metadata included), then 35/65/90/20 % of the
//              video: time until ffmpeg has decoded 2 s and exits. Reference:
//              the same command on the complete local file, plus the bytes it
//              read there (ffmpeg's own count) at the capacity, plus two round
//              trips to the nearest peer (plus the reference's metadata time
//              at T = 0).
//   seek:      a fresh engine with metadata and peers in; a range request at
//              50 % and at 90 %: first byte and first 256 KiB. Reference: one
//              round trip to the nearest peer plus a 16 KiB block at the
//              fastest peer's rate / 256 KiB at the capacity.
//   look:      a fresh engine; a look at the head (the first 64 KiB of a
//              request from the start, the request dropped; the first one
//              waits for the metadata), then at once a range request at 50 %
//              and, after another look, at 90 %: first byte and first 256 KiB.
//              Then, on a second fresh engine, a look followed by ffmpeg -ss
//              at 50 % and at 90 % until it has decoded 2 s.
//   player:    a fresh engine; a player pulling a quarter second of 80 % of
//              the capacity every quarter second from the start, for the
//              player seconds (lan 60, wan 40) or until near the end: stalls
//              (gaps over 1 s),
//              their total and the longest. Reference: the same player run on
//              the reference download's record of its complete prefix.
//   replay:    a fresh engine; the same player from the start for 15 s, then
//              (its stream closed, as a browser drops the old request when
//              the viewer seeks) ffmpeg seeks to 65 % and decodes 2 s: a seek
//              that meets peers busy with a reader in steady play, not with
//              a 2 s decode. Reference: as for decode.
//   browser:   a fresh engine; headless chromium's <video> (tests/browser/
//              seek.mjs) plays from the start for 5 s, then seeks to 35/65/90/
//              20 %: time until half a second past each target has played.
//              Reference: the bytes from the key frame before the target to
//              half a second past it (the local file's packets) at the
//              capacity, plus one round trip. Skipped without Node.js and the
//              test drivers.
//   whole:     a fresh engine; the whole file through the stream route, as
//              fast as it comes (metadata included; bytes over time, the read
//              cut at 90 s so that a run stays bounded), against the
//              reference's whole download; the engine's peak RssAnon and VmRSS (sampled
//              every 200 ms) and its CPU seconds, against the reference
//              process's.
// Seek figures also carry a bound per run: what the peers that actually
// delivered while the figure was measured (at least 16 KiB through their
// relays) could give, whatever the scheduling: their rate caps together, the
// nearest one's round trip (first byte: that round trip and a 16 KiB block at
// the fastest one's cap; 256 KiB: that round trip and 256 KiB at their caps
// together; a decode: ffmpeg on the local file, the bytes it read there at
// their caps together, one round trip). Peers that sent nothing (transmission
// before its rechoke, a peer that stopped answering) are not in it.
// Profiles whose whole-file figure runs uncapped (lan) run a second,
// uncapped reference for it. SWARM_BENCH_PHASES (e.g. "decode,seek") runs
// only the phases named (decode, seek, look, player, replay, browser, whole),
// for quick turns while tuning one lever; the reference always runs, since
// every figure is read against it.
// Prints one JSON line per figure (median of the runs, their spread, the
// reference's median and the ratio, and the bound's with its ratio) and a
// table. Starts peers and the engine
// (with its DHT on): run it inside a network namespace whose only interface is
// loopback (scripts/bench.sh does).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_status.hpp>

#include "bench/bench_util.hpp"
#include "bench/local_packets.hpp"
#include "bench/netem/profiles.hpp"
#include "tests/support/e2e_engine.hpp"
#include "tests/support/media.hpp"
#include "tests/support/swarm.hpp"

namespace fs = std::filesystem;
namespace lt = libtorrent;
using namespace std::chrono_literals;
using vbench::Clock;
using vbench::median;
using vbench::secs;
using vtest::e2e::Engine;
using vtest::e2e::Stream;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr int kPieceLog2 = 18;  // 256 KiB

// Thrown to main, so that every seeder, relay and engine is stopped on the way.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

void note(const char* fmt, auto... args) {
  std::fprintf(stderr, fmt, args...);
  std::fflush(stderr);
}

// ---- the fixture ---------------------------------------------------------------

// A short clip encoded once and repeated with stream copy up to `mib`: seconds
// of encoding rather than minutes.
std::string makeFixture(const std::string& dir, double mib) {
  std::string clip = dir + "/clip.mp4", list = dir + "/list.txt", out = dir + "/bench-video.mp4";
  vtest::makeVideo(clip,
                   {.container = "mp4", .seconds = 10, .width = 1280, .height = 720, .fps = 25, .videoKbps = 6500});
  auto clipSize = static_cast<double>(vtest::fileSize(clip));
  int repeats = std::max(1, static_cast<int>(std::lround(mib * kMiB / clipSize)));
  std::ofstream l(list);
  for (int i = 0; i < repeats; ++i) l << "file '" << clip << "'\n";
  l.close();
  auto r = vtest::run({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y", "-f", "concat", "-safe", "0",
                       "-i", list, "-c", "copy", "-movflags", "+faststart", out},
                      300s);
  if (r.timedOut || r.status.code != 0) fail("ffmpeg concat: " + r.err);
  fs::remove(clip);
  return out;
}

double videoSeconds(const std::string& path) {
  auto r = vtest::run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path}, 30s);
  double d = std::atof(r.out.c_str());
  if (d <= 0) fail("ffprobe: no duration for " + path + ": " + r.err);
  return d;
}

// ---- the reference: plain libtorrent in a child process --------------------------

int referenceDownload(const std::string& dir, const std::string& ihHex, const std::string& tracker, double bound) {
  lt::settings_pack p;
  p.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  p.set_bool(lt::settings_pack::enable_dht, false);
  p.set_bool(lt::settings_pack::enable_lsd, false);
  p.set_bool(lt::settings_pack::enable_upnp, false);
  p.set_bool(lt::settings_pack::enable_natpmp, false);
  p.set_int(lt::settings_pack::alert_mask, lt::alert_category::error);
  lt::session ses(lt::session_params(std::move(p)));
  lt::add_torrent_params atp;
  lt::sha1_hash ih;
  for (int i = 0; i < 20; ++i) ih[i] = static_cast<char>(std::stoi(ihHex.substr(2 * i, 2), nullptr, 16));
  atp.info_hashes.v1 = ih;
  atp.trackers = {tracker};
  atp.save_path = dir;
  atp.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  atp.flags |= lt::torrent_flags::sequential_download;
  auto start = Clock::now();
  auto h = ses.add_torrent(std::move(atp));
  double meta = -1;
  std::uint64_t last = 0;
  for (int i = 0; i < 100000 && secs(Clock::now() - start) < bound; ++i) {
    std::this_thread::sleep_for(50ms);
    auto st = h.status(lt::torrent_handle::query_pieces);
    double t = secs(Clock::now() - start);
    if (!st.has_metadata) continue;
    if (meta < 0) meta = t;
    auto ti = h.torrent_file();
    std::int64_t k = 0;
    while (k < st.pieces.size() && st.pieces.get_bit(lt::piece_index_t(static_cast<int>(k)))) ++k;
    auto prefix = static_cast<std::uint64_t>(std::min<std::int64_t>(k * ti->piece_length(), ti->total_size()));
    if (prefix != last) {
      std::printf("p %.3f %llu\n", t, static_cast<unsigned long long>(prefix));
      last = prefix;
    }
    if (st.is_seeding || st.is_finished) {
      rusage u{};
      ::getrusage(RUSAGE_SELF, &u);
      double cpu = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                   static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
      std::printf("done %.3f %.3f %.3f %llu\n", t, meta, cpu, static_cast<unsigned long long>(ti->total_size()));
      std::fflush(stdout);
      return 0;
    }
    std::fflush(stdout);
  }
  std::printf("timeout %.3f\n", secs(Clock::now() - start));
  return 1;
}

struct Reference {
  double total = 0, meta = 0, cpu = 0;
  long peakAnonKiB = 0, peakRssKiB = 0;
  std::vector<std::pair<double, std::uint64_t>> prefix;
  double rateAfterMeta(std::uint64_t size) const { return static_cast<double>(size) / std::max(0.001, total - meta); }
};

Reference runReference(const std::string& ih, const std::string& tracker, double bound) {
  vtest::TempDir d;
  vtest::SpawnOptions o;
  o.pipeStdout = true;
  o.stderrFile = d.path() + "/stderr";
  vtest::Subprocess child(
      {"/proc/self/exe", "--reference-download", d.path() + "/data", ih, tracker, std::to_string(bound)}, o);
  vbench::PeakSampler sampler(child.pid());
  Reference r;
  auto until = Clock::now() + std::chrono::seconds(static_cast<long>(bound) + 30);
  for (int i = 0; i < 1'000'000 && Clock::now() < until; ++i) {
    auto line = child.readStdoutLine(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    if (!line) break;
    double t = 0, meta = 0, cpu = 0;
    unsigned long long bytes = 0;
    if (std::sscanf(line->c_str(), "p %lf %llu", &t, &bytes) == 2) {
      r.prefix.push_back({t, bytes});
    } else if (std::sscanf(line->c_str(), "done %lf %lf %lf %llu", &t, &meta, &cpu, &bytes) == 4) {
      r.total = t;
      r.meta = meta;
      r.cpu = cpu;
      break;
    } else {
      fail("reference download: " + *line + "\n" + vtest::readFileText(d.path() + "/stderr"));
    }
  }
  sampler.stop();
  r.peakAnonKiB = sampler.peakAnonKiB();
  r.peakRssKiB = sampler.peakRssKiB();
  if (!child.wait(20s)) child.kill();
  if (r.total <= 0) fail("the reference download did not finish within " + std::to_string(bound) + " s");
  return r;
}

// ---- figures -------------------------------------------------------------------------

struct Figure {
  std::string name, unit, target;
  std::vector<double> values, refs, bounds;  // bounds: one per run, or none for figures without one
};
std::vector<Figure> figures;
std::string profileName;

Figure& fig(const std::string& name, const std::string& unit, const std::string& target) {
  for (auto& f : figures)
    if (f.name == name) return f;
  figures.push_back({name, unit, target, {}, {}, {}});
  return figures.back();
}

void add(const std::string& name, const std::string& unit, const std::string& target, double v, double ref,
         double bound = 0) {
  auto& f = fig(name, unit, target);
  f.values.push_back(v);
  f.refs.push_back(ref);
  if (bound > 0) f.bounds.push_back(bound);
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

void printFigures() {
  for (auto& f : figures) {
    double v = median(f.values), ref = median(f.refs);
    double bound = f.bounds.empty() ? 0 : median(f.bounds);
    auto [lo, hi] = std::minmax_element(f.values.begin(), f.values.end());
    char boundJson[160] = "";
    if (bound > 0)
      std::snprintf(boundJson, sizeof boundJson, ",\"bound\":%.4f,\"bounds\":%s,\"bound_ratio\":%.3f", bound,
                    list(f.bounds).c_str(), v / bound);
    std::printf(
        "{\"bench\":\"swarm\",\"profile\":\"%s\",\"figure\":\"%s\",\"value\":%.4f,\"min\":%.4f,\"max\":%.4f,"
        "\"runs\":%s,\"unit\":\"%s\",\"reference\":%.4f,\"references\":%s,\"ratio\":%.3f%s,\"target\":\"%s\"}\n",
        profileName.c_str(), f.name.c_str(), v, *lo, *hi, list(f.values).c_str(), f.unit.c_str(), ref,
        list(f.refs).c_str(), ref > 0 ? v / ref : 0, boundJson, f.target.c_str());
  }
  std::printf("\n%-26s %4s %10s %-19s %10s %7s %8s %7s  %s\n", ("profile " + profileName).c_str(), "runs", "median",
              "spread", "reference", "ratio", "bound", "ratio", "unit, target");
  for (auto& f : figures) {
    double v = median(f.values), ref = median(f.refs);
    auto [lo, hi] = std::minmax_element(f.values.begin(), f.values.end());
    char spread[64], bound[64] = "       -       -";
    std::snprintf(spread, sizeof spread, "%.3g-%.3g", *lo, *hi);
    if (!f.bounds.empty()) std::snprintf(bound, sizeof bound, "%8.3f %7.2f", median(f.bounds), v / median(f.bounds));
    std::printf("%-26s %4zu %10.3f %-19s %10.3f %7.2f %s  %s %s\n", f.name.c_str(), f.values.size(), v, spread, ref,
                ref > 0 ? v / ref : 0, bound, f.unit.c_str(), f.target.c_str());
  }
  std::fflush(stdout);
}

// ---- the engine's side ----------------------------------------------------------------

// For bench/trace.py, when a trace is being taken: marks [start, now] on the
// monotonic clock the engine's trace (a -DVORNEX_TRACE=ON build) uses.
void traceMark(const char* what, Clock::time_point start, const std::string& at) {
  if (!std::getenv("VORNEX_TRACE_FILE")) return;
  auto secsOf = [](Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); };
  note("  trace: %s start=%.4f end=%.4f at=%s\n", what, secsOf(start), secsOf(Clock::now()), at.c_str());
}

double ffmpegDecode(const std::string& url, double at) {
  char ss[32];
  std::snprintf(ss, sizeof ss, "%.3f", at);
  auto st = Clock::now();
  auto r = vtest::run(
      {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-ss", ss, "-i", url, "-t", "2", "-f", "null", "-"},
      90s);
  double t = secs(Clock::now() - st);
  traceMark("ffmpeg", st, ss);
  if (r.timedOut || r.status.code != 0)
    note("  ffmpeg at %s s failed after %.1f s (counted as such): %s\n", ss, t, r.err.substr(0, 300).c_str());
  return t;
}

// The same command on the complete local file: its time, and the bytes ffmpeg
// read (its I/O layer's own count, in whole buffers of 32 KiB).
std::pair<double, double> localDecode(const std::string& path, double at) {
  char ss[32];
  std::snprintf(ss, sizeof ss, "%.3f", at);
  auto st = Clock::now();
  auto r = vtest::run({"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "verbose", "-ss", ss, "-i", path, "-t", "2",
                       "-f", "null", "-"},
                      90s);
  double t = secs(Clock::now() - st);
  auto k = r.err.find("Statistics: ");
  if (r.timedOut || r.status.code != 0 || k == std::string::npos)
    fail("ffmpeg on the local file at " + std::string(ss) + " s: " + r.err.substr(0, 500));
  return {t, std::atof(r.err.c_str() + k + 12)};
}

// A range request from `pos`: the time to its first body byte and to its first
// 256 KiB. Reads on for `linger` (a player that keeps reading a little) and
// closes it.
struct RangeTimes {
  double first = 0, kib256 = 0;
  netem::EmulatedSwarm::Delivering by;  // the peers that delivered until the 256 KiB were in
};
RangeTimes rangeAt(netem::EmulatedSwarm& es, const Engine& eng, const std::string& target, std::uint64_t pos,
                   std::chrono::milliseconds linger) {
  auto before = es.deliveredPerPeer();
  auto st = Clock::now();
  auto s = Stream::open(eng.port(), target, {"Range: bytes=" + std::to_string(pos) + "-"}, 60s);
  if (s.head().status != 206) fail("engine range at " + std::to_string(pos) + ": " + s.head().error);
  std::size_t got = s.read(1, 60s).size();
  RangeTimes r;
  r.first = secs(Clock::now() - st);
  for (int i = 0; i < 10000 && got < (256u << 10); ++i) {
    auto more = s.read((256u << 10) - got, 60s);
    if (more.empty()) break;
    got += more.size();
  }
  r.kib256 = secs(Clock::now() - st);
  r.by = es.delivering(before, es.deliveredPerPeer());
  traceMark("range", st, std::to_string(pos));
  for (auto until = Clock::now() + linger; Clock::now() < until;)
    if (s.read(64 << 10, 1s).empty()) break;
  s.close();
  return r;
}

// The bounds of a run's figure from the peers that delivered while it was
// measured: no scheduling gets more out of them than their rates together,
// nor a byte sooner than one round trip to the nearest.
double firstByteBound(const netem::EmulatedSwarm::Delivering& d) {
  return d.peers ? d.rtt + 16384 / d.fastest : 0;
}
// `bytes` at those peers' rates together, one round trip.
double bytesBound(double bytes, const netem::EmulatedSwarm::Delivering& d) {
  return d.peers ? d.rtt + bytes / d.rate : 0;
}
double kib256Bound(const netem::EmulatedSwarm::Delivering& d) { return bytesBound(262144, d); }
// ffmpeg on the local file (seconds, bytes read), its bytes at those peers'
// rates, one round trip.
double decodeBound(const std::pair<double, double>& local, const netem::EmulatedSwarm::Delivering& d) {
  return local.first + bytesBound(local.second, d);
}

// ffmpeg seeks to `at` s in `url` and decodes 2 s: its time, and the bound
// from the peers that delivered meanwhile.
std::pair<double, double> boundedDecode(netem::EmulatedSwarm& es, const std::string& url, double at,
                                        const std::pair<double, double>& local) {
  auto before = es.deliveredPerPeer();
  double took = ffmpegDecode(url, at);
  return {took, decodeBound(local, es.delivering(before, es.deliveredPerPeer()))};
}

std::string urlOf(const Engine& eng, const std::string& target) {
  return "http://127.0.0.1:" + std::to_string(eng.port()) + target;
}

// A look at the head, the way a page or a player probes a file before it
// jumps: the first 64 KiB of a request from the start, then the request is
// dropped. The first look of a new engine waits for the metadata too.
void lookAtHead(const Engine& eng, const std::string& target) {
  auto st = Clock::now();
  auto s = Stream::open(eng.port(), target, {"Range: bytes=0-"}, 120s);
  if (s.head().status != 206) fail("engine look at the head: " + s.head().error);
  std::size_t got = 0;
  for (int i = 0; i < 10000 && got < (64u << 10); ++i) {
    auto more = s.read((64u << 10) - got, 60s);
    if (more.empty()) fail("engine look at the head: the body ended at " + std::to_string(got));
    got += more.size();
  }
  s.close();
  traceMark("look", st, "0");
}

using vbench::Packet;
using vbench::packetsOf;

// The bytes a player needs to play from `at` to `at + span`: from the key
// frame at or before `at` to the end of the last packet before `at + span`,
// as one span of the file (a player reads the interleaved file in order).
double bytesToPlay(const std::vector<Packet>& packets, double at, double span) {
  double key = 0;
  for (auto& p : packets)
    if (p.key && p.t <= at) key = std::max(key, p.t);
  std::uint64_t lo = UINT64_MAX, hi = 0;
  for (auto& p : packets)
    if (p.t >= key && p.t <= at + span) {
      lo = std::min(lo, p.pos);
      hi = std::max(hi, p.pos + p.size);
    }
  return hi > lo ? static_cast<double>(hi - lo) : 0;
}

void waitPeers(const Engine& eng, const std::string& ih, long long want) {
  auto ss = eng.status(ih);
  for (int i = 0; i < 100 && ss.peers < want; ++i) {
    std::this_thread::sleep_for(100ms);
    ss = eng.status(ih);
  }
  note("  engine: %s", ss.raw.c_str());
}

}  // namespace

int bench(int argc, char** argv);

int main(int argc, char** argv) {
  try {
    if (argc == 6 && std::string(argv[1]) == "--reference-download")
      return referenceDownload(argv[2], argv[3], argv[4], std::atof(argv[5]));
    return bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "swarm_bench: %s\n", e.what());
    return 1;
  }
}

int bench(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: swarm_bench PROFILE [runs = 3] [player seconds = the profile's] [video MiB = 143]\n");
    return 2;
  }
  profileName = argv[1];
  const netem::Profile& prof = netem::profile(profileName);
  const int runs = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);
  const double playerSeconds = argc > 3 && std::atof(argv[3]) > 0 ? std::atof(argv[3]) : prof.playerSeconds;
  const double videoMiB = argc > 4 ? std::atof(argv[4]) : 143;
  const std::string phases = std::getenv("SWARM_BENCH_PHASES") ? std::getenv("SWARM_BENCH_PHASES") : "";
  auto wanted = [&](const std::string& phase) {
    return phases.empty() || ("," + phases + ",").find("," + phase + ",") != std::string::npos;
  };
  if (!vtest::e2e::loopbackOnly()) fail("run me inside a loopback-only network namespace (scripts/bench.sh)");
  const auto benchStart = Clock::now();

  vtest::TempDir work;
  auto t0 = Clock::now();
  std::string video = makeFixture(work.path(), videoMiB);
  const double duration = videoSeconds(video);
  vtest::LoopbackSwarm swarm;
  const auto& t = swarm.addContent(video, kPieceLog2);
  const std::uint64_t size = t.totalSize;
  note("fixture: %.1f MiB, %.1f s of video (%.2f Mbit/s), %d pieces, made in %.1f s\n", size / kMiB, duration,
       size * 8 / duration / 1e6, t.numPieces, secs(Clock::now() - t0));
  t0 = Clock::now();
  netem::EmulatedSwarm es(prof, swarm, t);
  const std::string tracker = es.announceUrl();
  note("profile %s: %s\n  %zu seeders up in %.1f s; tracker %s\n", prof.name.c_str(), prof.summary.c_str(),
       prof.peers.size(), secs(Clock::now() - t0), tracker.c_str());

  // The local decode reference: the same ffmpeg command on the complete file,
  // and the bytes it read.
  const double positions[] = {0.35, 0.65, 0.90, 0.20};
  constexpr double kReplayAt = 0.65, kReplayPlaySeconds = 15;
  std::map<double, std::pair<double, double>> local;  // position -> (seconds, bytes)
  for (double pos : {0.0, 0.35, 0.65, 0.90, 0.20, 0.50}) {
    const bool look = pos == 0.5 || pos == 0.9;
    if (!wanted("decode") && !(wanted("replay") && pos == kReplayAt) && !(wanted("look") && look)) continue;
    std::vector<double> ts, bs;
    for (int i = 0; i < 3; ++i) {
      auto [secs, bytes] = localDecode(t.contentPath(), pos * duration);
      ts.push_back(secs);
      bs.push_back(bytes);
    }
    local[pos] = {median(ts), median(bs)};
    note("local decode at %2.0f%%: %.3f s, %.2f MiB read\n", pos * 100, local[pos].first, local[pos].second / kMiB);
  }
  // The browser phase needs Node.js, the test drivers (scripts/setup.sh
  // --test) and the file's packets.
  std::vector<Packet> browserPackets;
  if (wanted("browser")) {
    if (fs::exists(std::string(VORNEX_SOURCE_DIR) + "/tests/browser/node_modules/playwright-core/package.json") &&
        vtest::run({"node", "--version"}, 30s).status.code == 0)
      browserPackets = packetsOf(t.contentPath());
    else
      note("browser phase skipped: no node or no playwright-core in tests/browser (scripts/setup.sh --test)\n");
  }
  const double rtt = es.minRttSeconds();
  const double maxBenchSeconds = 20 * 60;

  for (int run = 0; run < runs; ++run) {
    if (secs(Clock::now() - benchStart) > maxBenchSeconds) {
      note("stopping after %d runs: past the bench's time bound\n", run);
      break;
    }
    note("---- run %d of %d (%.0f s in)\n", run + 1, runs, secs(Clock::now() - benchStart));
    try {
      // Reference download, with the profile's caps.
      es.beginRun();
      auto crossed = es.deliveredBytes();
      Reference ref = runReference(t.infoHash, tracker, 300);
      const double capacity = ref.rateAfterMeta(size);
      note("  reference: metadata %.2f s, whole %.1f s, capacity %.2f MiB/s; %.1f MiB crossed the relays\n", ref.meta,
           ref.total, capacity / kMiB, (es.deliveredBytes() - crossed) / kMiB);
      Reference whole = ref;
      if (prof.uncapWholeFile && wanted("whole")) {
        es.setCaps(false);
        es.beginRun();
        whole = runReference(t.infoHash, tracker, 300);
        es.setCaps(true);
        note("  reference uncapped: whole %.1f s (%.1f MiB/s)\n", whole.total, size / whole.total / kMiB);
      }

      // Decode: a new torrent at T = 0, then seeks.
      if (wanted("decode")) {
        es.beginRun();
        Engine eng;
        if (!eng.ok()) fail(eng.diagnostics());
        const std::string url = urlOf(eng, eng.streamTarget(t.infoHash, {tracker}));
        double cold = ffmpegDecode(url, 0);
        add("cold_start_decode_2s", "s", "-", cold,
            local[0].first + local[0].second / capacity + 2 * rtt + ref.meta);
        note("  cold start to 2 s decoded: %.2f s\n", cold);
        std::vector<double> seeks, refs, bounds;
        for (double pos : positions) {
          auto [took, bound] = boundedDecode(es, url, pos * duration, local[pos]);
          seeks.push_back(took);
          refs.push_back(local[pos].first + local[pos].second / capacity + 2 * rtt);
          bounds.push_back(bound);
          note("  seek to %2.0f%% and decode 2 s: %.2f s (reference %.2f s, bound %.2f s)\n", pos * 100, seeks.back(),
               refs.back(), bounds.back());
        }
        // The worst seek against its own bound, the median against the
        // median bound.
        std::size_t worst = static_cast<std::size_t>(std::max_element(seeks.begin(), seeks.end()) - seeks.begin());
        add("seek_decode_2s_median", "s", "<= 1.1 x bound", median(seeks), median(refs), median(bounds));
        add("seek_decode_2s_worst", "s", "<= 1.1 x bound", seeks[worst], *std::max_element(refs.begin(), refs.end()),
            bounds[worst]);
      }

      // Range seeks with metadata and peers in.
      if (wanted("seek")) {
        es.beginRun();
        Engine eng;
        if (!eng.ok()) fail(eng.diagnostics());
        const std::string target = eng.streamTarget(t.infoHash, {tracker});
        auto h = Stream::open(eng.port(), target, {}, 120s, "HEAD");
        if (h.head().status != 200) fail("engine: no metadata: " + h.head().error);
        long long answering = 0;
        for (auto& p : prof.peers) answering += p.stopAfterS == 0;
        waitPeers(eng, t.infoHash, answering);
        for (double frac : {0.5, 0.9}) {
          std::uint64_t pos = static_cast<std::uint64_t>(frac * static_cast<double>(size)) + 12345;
          auto r = rangeAt(es, eng, target, pos, 500ms);
          const auto& d = r.by;
          const std::string pct = std::to_string(static_cast<int>(frac * 100));
          add("seek_" + pct + "_first_byte", "s", "lan <= 0.3", r.first, rtt + 16384 / es.fastestRate(),
              firstByteBound(d));
          add("seek_" + pct + "_first_256k", "s", "lan <= 0.5", r.kib256, rtt + 262144 / capacity, kib256Bound(d));
          note("  seek to %s%%: first byte %.3f s, 256 KiB %.3f s (%d peers delivered)\n", pct.c_str(), r.first,
               r.kib256, d.peers);
          std::this_thread::sleep_for(100ms);
        }
      }

      // A look at the head, then at once a range request elsewhere: what a
      // page does before it jumps to where the viewer left off, and what a
      // player's seek looks like to the engine (the old request dropped, its
      // readahead asked of the peers). Then the same with ffmpeg, on a second
      // engine, so that its bytes are not in the first one's cache.
      if (wanted("look")) {
        es.beginRun();
        {
          Engine eng;
          if (!eng.ok()) fail(eng.diagnostics());
          const std::string target = eng.streamTarget(t.infoHash, {tracker});
          for (double frac : {0.5, 0.9}) {
            std::uint64_t pos = static_cast<std::uint64_t>(frac * static_cast<double>(size)) + 12345;
            lookAtHead(eng, target);
            auto r = rangeAt(es, eng, target, pos, 0ms);
            const auto& d = r.by;
            const std::string pct = std::to_string(static_cast<int>(frac * 100));
            add("look_" + pct + "_first_byte", "s", "-", r.first, rtt + 16384 / es.fastestRate(), firstByteBound(d));
            add("look_" + pct + "_first_256k", "s", "lan <= 0.3, wan <= 0.6", r.kib256, rtt + 262144 / capacity,
                kib256Bound(d));
            note("  look, then %s%%: first byte %.3f s, 256 KiB %.3f s (%d peers delivered, %.1f MiB/s)\n",
                 pct.c_str(), r.first, r.kib256, d.peers, d.rate / kMiB);
          }
        }
        es.beginRun();
        Engine eng;
        if (!eng.ok()) fail(eng.diagnostics());
        const std::string target = eng.streamTarget(t.infoHash, {tracker});
        for (double frac : {0.5, 0.9}) {
          lookAtHead(eng, target);
          auto [took, bound] = boundedDecode(es, urlOf(eng, target), frac * duration, local[frac]);
          const std::string pct = std::to_string(static_cast<int>(frac * 100));
          add("look_" + pct + "_decode_2s", "s", "<= 1.1 x bound", took,
              local[frac].first + local[frac].second / capacity + 2 * rtt, bound);
          note("  look, then decode 2 s at %s%%: %.2f s (bound %.2f s)\n", pct.c_str(), took, bound);
        }
      }

      // A steady player at 80 % of the capacity, from the start.
      if (wanted("player")) {
        const double rate = 0.8 * capacity;
        const std::size_t chunk = static_cast<std::size_t>(rate / 4);
        const double seconds = std::min(playerSeconds, 0.95 * static_cast<double>(size) / rate);
        auto refPlay = vbench::playTimeline(ref.prefix, seconds, chunk, 0.25);
        es.beginRun();
        Engine eng;
        if (!eng.ok()) fail(eng.diagnostics());
        auto s = Stream::open(eng.port(), eng.streamTarget(t.infoHash, {tracker}), {"Range: bytes=0-"}, 120s);
        if (s.head().status != 206) fail("engine player: " + s.head().error);
        std::uint64_t offset = 0;
        auto p = vbench::play(seconds, chunk, 250ms, [&](std::size_t n) {
          auto st = Clock::now();
          auto got = s.read(n, 60s).size();
          if (Clock::now() - st > 500ms) traceMark("wait", st, std::to_string(offset));  // kept the player waiting
          offset += got;
          return got;
        });
        add("player_stalls_over_1s", "count", "0", p.stalls, refPlay.stalls);
        add("player_stalled_total", "s", "0", p.stalled, refPlay.stalled);
        add("player_longest_gap", "s", "<= 1", p.maxGap, refPlay.maxGap);
        note(
            "  player at %.2f MiB/s for %.0f s: %d stalls, %.1f s stalled, longest gap %.2f s (reference: %d, %.1f s, "
            "%.2f s)\n",
            rate / kMiB, seconds, p.stalls, p.stalled, p.maxGap, refPlay.stalls, refPlay.stalled, refPlay.maxGap);
      }

      // A seek after steady play.
      if (wanted("replay")) {
        const double rate = 0.8 * capacity;
        const std::size_t chunk = static_cast<std::size_t>(rate / 4);
        es.beginRun();
        Engine eng;
        if (!eng.ok()) fail(eng.diagnostics());
        const std::string target = eng.streamTarget(t.infoHash, {tracker});
        {
          auto s = Stream::open(eng.port(), target, {"Range: bytes=0-"}, 120s);
          if (s.head().status != 206) fail("engine replay: " + s.head().error);
          auto p = vbench::play(kReplayPlaySeconds, chunk, 250ms, [&](std::size_t n) { return s.read(n, 60s).size(); });
          if (p.ended) fail("engine replay: the stream ended while playing");
          s.close();
        }
        auto [took, bound] = boundedDecode(es, urlOf(eng, target), kReplayAt * duration, local[kReplayAt]);
        add("seek_after_play_decode_2s", "s", "<= 1.15 x reference", took,
            local[kReplayAt].first + local[kReplayAt].second / capacity + 2 * rtt, bound);
        note("  seek to %2.0f%% after %.0f s of play, decode 2 s: %.2f s (bound %.2f s)\n", kReplayAt * 100,
             kReplayPlaySeconds, took, bound);
      }

      // A real <video> in headless chromium: plays from the start, then seeks
      // as a viewer does. Each seek drops the element's request (a reader in
      // steady play, its readahead asked of the peers) and opens one at the
      // target. Reference: the bytes from the key frame before the target to
      // half a second past it, at the capacity, plus a round trip; the bound:
      // the same bytes at the rates of the peers that delivered during the
      // seek.
      if (wanted("browser") && !browserPackets.empty()) {
        es.beginRun();
        Engine eng;
        if (!eng.ok()) fail(eng.diagnostics());
        const std::string url = urlOf(eng, eng.streamTarget(t.infoHash, {tracker}));
        std::string at;
        for (double pos : positions) at += (at.empty() ? "" : ",") + std::to_string(pos * duration);
        vtest::TempDir d;
        vtest::SpawnOptions o;
        o.pipeStdout = true;
        o.stderrFile = d.path() + "/stderr";
        vtest::Subprocess node({"node", std::string(VORNEX_SOURCE_DIR) + "/tests/browser/seek.mjs", "--url=" + url,
                                "--at=" + at, "--play=5", "--timeout-ms=30000"},
                               o);
        std::vector<double> seeks, refs, bounds;
        auto before = es.deliveredPerPeer();
        double target = 0;
        auto seekStart = Clock::now();
        bool finished = false;
        auto until = Clock::now() + 240s;
        for (int i = 0; i < 100 && !finished && Clock::now() < until; ++i) {
          auto line = node.readStdoutLine(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
          if (!line) break;
          double secs = 0;
          if (std::sscanf(line->c_str(), "{\"ev\":\"playing\",\"secs\":%lf", &secs) == 1) {
            note("  browser: playing after %.2f s\n", secs);
          } else if (std::sscanf(line->c_str(), "{\"ev\":\"seek\",\"at\":%lf", &target) == 1) {
            before = es.deliveredPerPeer();
            seekStart = Clock::now();
          } else if (std::sscanf(line->c_str(), "{\"ev\":\"played\",\"at\":%*[^,],\"secs\":%lf", &secs) == 1) {
            auto by = es.delivering(before, es.deliveredPerPeer());
            traceMark("seek", seekStart, std::to_string(target));
            double bytes = bytesToPlay(browserPackets, target, 0.5);
            seeks.push_back(secs);
            refs.push_back(rtt + bytes / capacity);
            bounds.push_back(by.peers ? bytesBound(bytes, by) : refs.back());
            note("  browser: seek to %.1f s played again after %.2f s (%.2f MiB to play, bound %.2f s, %d peers)\n",
                 target, secs, bytes / kMiB, bounds.back(), by.peers);
          } else if (line->find("\"done\"") != std::string::npos) {
            finished = true;
          } else {
            note("  browser: %s\n", line->c_str());
          }
        }
        if (!finished) {
          node.signal(SIGTERM);
          if (!node.wait(15s)) node.kill();
          fail("browser seeks did not finish: " + vtest::readFileText(d.path() + "/stderr").substr(0, 500));
        }
        if (!node.wait(30s)) node.kill();
        if (!seeks.empty()) {
          std::size_t worst = static_cast<std::size_t>(std::max_element(seeks.begin(), seeks.end()) - seeks.begin());
          add("browser_seek_median", "s", "<= 1.3 x bound", median(seeks), median(refs), median(bounds));
          add("browser_seek_worst", "s", "<= 1.3 x bound", seeks[worst], refs[worst], bounds[worst]);
        }
      }

      // The whole file through the stream route.
      if (wanted("whole")) {
        if (prof.uncapWholeFile) es.setCaps(false);
        es.beginRun();
        Engine eng;
        if (!eng.ok()) fail(eng.diagnostics());
        vbench::PeakSampler sampler(eng.pid());
        auto crossedBefore = es.deliveredBytes();
        auto st = Clock::now();
        auto s = Stream::open(eng.port(), eng.streamTarget(t.infoHash, {tracker}), {}, 120s);
        if (s.head().status != 200) fail("engine whole file: " + s.head().error);
        const double bound = 90;
        // A read waits at most until the bound: a silent spell is part of the
        // rate, and only a closed connection ends the read early.
        for (int i = 0; i < 1'000'000 && s.received() < size; ++i) {
          auto left = std::chrono::milliseconds(static_cast<long>(1000 * (bound - secs(Clock::now() - st))));
          if (left <= 0ms || s.read(1 << 20, left).empty()) break;
        }
        double took = secs(Clock::now() - st);
        const double got = static_cast<double>(s.received());
        if (s.received() < size && took < bound - 0.5)
          fail("engine whole file ended short at " + std::to_string(s.received()));
        if (s.received() < size)
          note("  whole file: cut at %.0f s with %.1f of %.1f MiB\n", took, got / kMiB, size / kMiB);
        s.close();
        std::this_thread::sleep_for(500ms);
        auto ps = vbench::procStat(eng.pid());
        sampler.stop();
        if (prof.uncapWholeFile) es.setCaps(true);
        add("whole_file_rate", "MiB/s", ">= 0.9 x reference", got / took / kMiB, size / whole.total / kMiB);
        add("engine_rss_anon_peak", "MiB", "<= 32 (4 streams)", sampler.peakAnonKiB() / 1024.0,
            whole.peakAnonKiB / 1024.0);
        add("engine_vmrss_peak", "MiB", "<= 64", sampler.peakRssKiB() / 1024.0, whole.peakRssKiB / 1024.0);
        add("engine_cpu_seconds", "s", "-", ps.cpuSeconds, whole.cpu);
        note(
            "  whole file: %.1f s (%.2f MiB/s), reference %.1f s; engine peak RssAnon %.1f MiB, VmRSS %.1f MiB, CPU "
            "%.1f "
            "s; %.1f MiB crossed the relays\n",
            took, got / took / kMiB, whole.total, sampler.peakAnonKiB() / 1024.0, sampler.peakRssKiB() / 1024.0,
            ps.cpuSeconds, (es.deliveredBytes() - crossedBefore) / kMiB);
      }
    } catch (const std::exception& e) {
      // The figures of the other runs still stand; the table says how many runs each has.
      note("  run %d failed: %s\n", run + 1, e.what());
    }
  }
  note("relays over the whole bench:\n%s", es.report().c_str());
  note("bench took %.0f s\n", secs(Clock::now() - benchStart));
  printFigures();
  return 0;
}
