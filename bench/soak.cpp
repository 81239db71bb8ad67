// A bounded soak of the built binary: `vornex -keep 2 -reserve-mb 0` against a
// loopback swarm of aria2 seeders, several torrents of random data, and a mix
// of what players do for as long as asked: whole files, ranges at random
// places, streams left mid-body, seeks (a stream dropped for a range further
// on), status polls, and requests for a third torrent that evict one of the
// two held. Every 10 s it samples the engine's resident memory, descriptors
// and threads, and counts what went wrong.
//
// Bodies that end short are expected here: an eviction ends the streams of
// the torrent it drops. Those are counted as "cut", not as errors, but their
// bytes up to the cut are checked like any others.
//
// Usage: soak [--seconds N = 600] [--torrents N = 4 (3..4)] [--mib N = 32]
//             [--workers N = 3] [--upload-kib N = 8192, per seeder; 0 = none]
// Prints one JSON line per sample and a summary table. Exits 1 on any error
// or when descriptors or threads grew beyond a small slack, 2 on bad usage.
// Starts peers and the engine (with its DHT on): run it inside a network
// namespace whose only interface is loopback:
//   unshare -n sh -c 'ip link set lo up; exec ./build-soak/bench/soak --seconds 180'
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.hpp"
#include "tests/support/e2e_engine.hpp"
#include "tests/support/media.hpp"
#include "tests/support/swarm.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vtest::e2e::Engine;
using vtest::e2e::Stream;

namespace {

// Growth allowed between the quiet moments before and after the load: a
// peer connection being re-established, the client's disk threads not yet
// reaped after their idle time.
constexpr long kFdSlack = 8;
constexpr long kThreadSlack = 4;
constexpr auto kSampleEvery = 10s;
// A read that brings nothing for this long is a stall (an error): the seeders
// are local and never leave.
constexpr auto kReadTimeout = 60s;
// Longer than the engine's own 75 s wait for metadata.
constexpr auto kHeadTimeout = 90s;

struct Counters {
  std::atomic<long> requests{0}, streams{0}, statusPolls{0}, cut{0}, abandoned{0}, evictedBeforeReply{0};
  std::atomic<long> unexpectedStatus{0}, wrongBytes{0}, stalls{0};
  std::atomic<unsigned long long> bytes{0};
  long errors() const { return unexpectedStatus + wrongBytes + stalls; }
};
Counters counts;
std::atomic<bool> stopping{false};
std::mutex logMu;

void note(const char* fmt, const std::string& a, const std::string& b = "") {
  std::lock_guard lk(logMu);
  std::fprintf(stderr, fmt, a.c_str(), b.c_str());
  std::fputc('\n', stderr);
}

struct Sample {
  double t = 0;
  long rssKiB = -1, anonKiB = -1, fds = -1, threads = -1;
};

long countEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  long n = 0;
  for (int i = 0; i < 1000000; ++i) {
    dirent* e = ::readdir(d);
    if (!e) break;
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

Sample sample(pid_t pid, Clock::time_point start) {
  Sample s;
  s.t = std::chrono::duration<double>(Clock::now() - start).count();
  std::string p = "/proc/" + std::to_string(pid);
  if (auto ps = vbench::procStat(pid); ps.ok) {
    s.rssKiB = ps.vmRssKiB;
    s.anonKiB = ps.rssAnonKiB;
  }
  s.fds = countEntries(p + "/fd");
  s.threads = countEntries(p + "/task");
  return s;
}

void printSample(const char* phase, const Sample& s) {
  std::printf(
      "{\"bench\":\"soak\",\"phase\":\"%s\",\"t\":%.1f,\"rss_kib\":%ld,\"rss_anon_kib\":%ld,\"fds\":%ld,\"threads\":%ld,"
      "\"requests\":%ld,\"streams\":%ld,\"status_polls\":%ld,\"bytes\":%llu,\"cut\":%ld,\"abandoned\":%ld,"
      "\"evicted_before_reply\":%ld,\"unexpected_status\":%ld,\"wrong_bytes\":%ld,\"stalls\":%ld,\"errors\":%ld}\n",
      phase, s.t, s.rssKiB, s.anonKiB, s.fds, s.threads, counts.requests.load(), counts.streams.load(),
      counts.statusPolls.load(), counts.bytes.load(), counts.cut.load(), counts.abandoned.load(),
      counts.evictedBeforeReply.load(), counts.unexpectedStatus.load(), counts.wrongBytes.load(),
      counts.stalls.load(), counts.errors());
  std::fflush(stdout);
}

struct Soak {
  Engine& eng;
  std::vector<const vtest::Torrent*> torrents;
  std::string tracker;

  std::string target(const vtest::Torrent& t) const { return eng.streamTarget(t.infoHash, {tracker}); }

  // Watches one torrent's status while a request waits for its reply: a
  // torrent let go during that wait explains a 504 or a 404 (another
  // worker may have asked for it again by the time the reply comes).
  class DropWatch {
   public:
    DropWatch(const Engine& eng, const std::string& ih)
        : th_([this, &eng, ih] {
            bool seen = false;  // before its add the torrent may not be held yet
            for (int i = 0; i < 1000 && !done_; ++i) {
              bool known = eng.status(ih).known;
              if (seen && !known) gone_ = true;
              seen = seen || known;
              std::this_thread::sleep_for(100ms);
            }
          }) {}
    ~DropWatch() { stop(); }
    bool stop() {
      done_ = true;
      if (th_.joinable()) th_.join();
      return gone_;
    }

   private:
    std::atomic<bool> done_{false}, gone_{false};
    std::thread th_;
  };

  // Reads up to `want` body bytes of s, which start at file offset `at`,
  // checking them as they come. False when the body ended early (a cut, or
  // an error already counted).
  bool pull(Stream& s, const vtest::Torrent& t, std::uint64_t at, std::uint64_t want, const std::string& what) {
    std::uint64_t done = 0;
    for (int i = 0; i < 100000 && done < want; ++i) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(want - done, 1 << 20));
      auto began = Clock::now();
      std::string got = s.read(n, kReadTimeout);
      counts.bytes += got.size();
      if (!got.empty() && got != vtest::randomBytes(t.seed, at + done, got.size())) {
        ++counts.wrongBytes;
        note("wrong bytes: %s at %s", what, std::to_string(at + done));
        return false;
      }
      done += got.size();
      if (got.size() < n) {
        if (Clock::now() - began >= kReadTimeout) {
          ++counts.stalls;
          note("stall: %s after %s bytes", what, std::to_string(done));
        } else {
          ++counts.cut;  // the connection closed: the torrent was let go
        }
        return false;
      }
    }
    return true;
  }

  // Opens a stream and checks its status line and headers. nullopt when it
  // failed (counted) or lost a race with an eviction before its reply.
  std::optional<Stream> open(const vtest::Torrent& t, const std::string& range, std::uint64_t first,
                             std::uint64_t last, const std::string& what) {
    ++counts.requests;
    std::vector<std::string> headers;
    if (!range.empty()) headers.push_back("Range: " + range);
    DropWatch watch(eng, t.infoHash);
    Stream s = Stream::open(eng.port(), target(t), headers, kHeadTimeout);
    const bool dropped = watch.stop();
    const int want = range.empty() ? 200 : 206;
    if (s.head().status != want) {
      std::string body = s.readRest(5s);
      // Added, then dropped by a newer torrent before its metadata (504 after
      // the wait) or its file list (404) was ready: what a player gets for a
      // torrent let go that early.
      // The watch polls ten times a second and can miss a torrent added and
      // dropped between two polls; one no longer held after its request
      // failed was dropped too (nothing else lets a torrent go).
      if ((s.head().status == 504 || s.head().status == 404) &&
          (dropped || !eng.status(t.infoHash).known)) {
        ++counts.evictedBeforeReply;
        return std::nullopt;
      }
      ++counts.unexpectedStatus;
      note("unexpected status: %s -> %s", what, std::to_string(s.head().status) + " " + body + " " + s.head().error);
      return std::nullopt;
    }
    std::string wantRange =
        "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(t.totalSize);
    if (s.length() != last - first + 1 || (want == 206 && s.head().header("Content-Range") != wantRange)) {
      ++counts.unexpectedStatus;
      note("wrong length or range: %s -> %s", what,
           std::to_string(s.length()) + " " + s.head().header("Content-Range").value_or("-"));
      return std::nullopt;
    }
    ++counts.streams;
    return s;
  }

  void whole(const vtest::Torrent& t, bool abandon, std::mt19937_64& rng) {
    std::string what = t.name + " whole";
    auto s = open(t, "", 0, t.totalSize - 1, what);
    if (!s) return;
    std::uint64_t want = t.totalSize;
    if (abandon) want = std::uniform_int_distribution<std::uint64_t>(1, t.totalSize - 1)(rng);
    if (pull(*s, t, 0, want, what) && abandon) ++counts.abandoned;
  }

  void range(const vtest::Torrent& t, bool abandon, std::mt19937_64& rng) {
    const std::uint64_t size = t.totalSize;
    std::uint64_t first = std::uniform_int_distribution<std::uint64_t>(0, size - 1)(rng);
    std::uint64_t last = size - 1;
    std::string spec;
    switch (rng() % 3) {
      case 0: {  // bytes=a-b, up to 8 MiB
        last = std::min(size - 1, first + std::uniform_int_distribution<std::uint64_t>(0, 8 << 20)(rng));
        spec = "bytes=" + std::to_string(first) + "-" + std::to_string(last);
        break;
      }
      case 1:  // bytes=a-
        spec = "bytes=" + std::to_string(first) + "-";
        break;
      default: {  // bytes=-n
        std::uint64_t n = std::uniform_int_distribution<std::uint64_t>(1, std::min<std::uint64_t>(size, 4 << 20))(rng);
        first = size - n;
        spec = "bytes=-" + std::to_string(n);
      }
    }
    std::string what = t.name + " " + spec;
    auto s = open(t, spec, first, last, what);
    if (!s) return;
    std::uint64_t want = last - first + 1;
    if (abandon && want > 1) want = std::uniform_int_distribution<std::uint64_t>(1, want - 1)(rng);
    if (pull(*s, t, first, want, what) && abandon) ++counts.abandoned;
  }

  // A player jumping around: each position is read a little, then left for
  // the next one while its body is still coming.
  void seeks(const vtest::Torrent& t, std::mt19937_64& rng) {
    int jumps = 2 + static_cast<int>(rng() % 4);
    for (int j = 0; j < jumps && !stopping; ++j) {
      std::uint64_t first = std::uniform_int_distribution<std::uint64_t>(0, t.totalSize - 1)(rng);
      std::string spec = "bytes=" + std::to_string(first) + "-";
      std::string what = t.name + " seek " + spec;
      auto s = open(t, spec, first, t.totalSize - 1, what);
      if (!s) return;
      std::uint64_t want = std::min<std::uint64_t>(t.totalSize - first, 64 * 1024 + rng() % (512 * 1024));
      if (!pull(*s, t, first, want, what)) return;
      if (want < t.totalSize - first) ++counts.abandoned;
    }
  }

  void worker(std::uint64_t seed, Clock::time_point deadline) {
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 1000000 && !stopping && Clock::now() < deadline; ++i) {
      const vtest::Torrent& t = *torrents[rng() % torrents.size()];
      switch (rng() % 6) {
        case 0: whole(t, false, rng); break;
        case 1: whole(t, true, rng); break;
        case 2: range(t, false, rng); break;
        case 3: range(t, true, rng); break;
        default: seeks(t, rng);
      }
    }
  }

  void poller(Clock::time_point deadline) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 1000000 && !stopping && Clock::now() < deadline; ++i) {
      const vtest::Torrent& t = *torrents[rng() % torrents.size()];
      auto r = vtest::http::get(eng.port(), eng.statusTarget(t.infoHash), {}, 10s);
      ++counts.requests;
      ++counts.statusPolls;
      if (r.status != 200 || r.body.rfind("{", 0) != 0 || r.body.find("\"known\":") == std::string::npos) {
        ++counts.unexpectedStatus;
        note("unexpected status reply: %s -> %s", t.name, std::to_string(r.status) + " " + r.body + r.error);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200 + rng() % 600));
    }
  }
};

long argValue(int argc, char** argv, const std::string& name, long dflt) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == name && i + 1 < argc) return std::atol(argv[i + 1]);
    if (a.rfind(name + "=", 0) == 0) return std::atol(a.c_str() + name.size() + 1);
  }
  return dflt;
}

void row(const char* name, long start, long end, const std::string& verdict) {
  std::printf("%-22s %12ld %12ld %+12ld  %s\n", name, start, end, end - start, verdict.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::puts("usage: soak [--seconds N] [--torrents 3..4] [--mib N] [--workers N] [--upload-kib N]");
      return 0;
    }
  }
  const long seconds = argValue(argc, argv, "--seconds", 600);
  const long ntorrents = argValue(argc, argv, "--torrents", 4);
  const long mib = argValue(argc, argv, "--mib", 32);
  const long workers = argValue(argc, argv, "--workers", 3);
  const long uploadKiB = argValue(argc, argv, "--upload-kib", 8192);
  if (seconds < 1 || ntorrents < 3 || ntorrents > 4 || mib < 1 || mib > 1024 || workers < 1 || workers > 16 ||
      uploadKiB < 0) {
    std::fprintf(stderr, "soak: bad arguments (see --help)\n");
    return 2;
  }
  if (!vtest::e2e::loopbackOnly()) {
    std::fprintf(stderr, "soak: needs a network namespace with loopback only: unshare -n sh -c 'ip link set lo up; exec ...'\n");
    return 2;
  }

  try {
    vtest::LoopbackSwarm swarm;
    std::vector<const vtest::Torrent*> torrents;
    const char* names[] = {"one.mkv", "two.mp4", "three.webm", "four.bin"};
    for (long i = 0; i < ntorrents; ++i) {
      auto& t = swarm.makeRandomTorrent(names[i], static_cast<std::uint64_t>(mib) << 20, 16, 100 + i);
      swarm.addAria2Seeder(t, {.uploadKiB = static_cast<int>(uploadKiB)});
      torrents.push_back(&t);
    }
    Engine eng({"-keep", "2"});
    if (!eng.ok()) {
      std::fprintf(stderr, "soak: the engine did not start\n%s\n", eng.diagnostics().c_str());
      return 1;
    }
    Soak soak{eng, torrents, swarm.httpAnnounce()};
    const auto start = Clock::now();

    // Warm-up: every torrent once (the last two stay held), so that the
    // client's threads and the peer connections exist before the baseline.
    std::mt19937_64 rng(1);
    for (auto* t : torrents) soak.range(*t, false, rng);
    std::this_thread::sleep_for(5s);
    Sample first = sample(eng.pid(), start);
    printSample("start", first);

    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (long w = 0; w < workers; ++w) threads.emplace_back([&soak, w, deadline] { soak.worker(1000 + w, deadline); });
    threads.emplace_back([&soak, deadline] { soak.poller(deadline); });

    Sample last = first;
    long peakAnonKiB = first.anonKiB;  // the heap, as the 10 s samples see it
    auto next = Clock::now() + kSampleEvery;
    for (long i = 0; i < seconds / 10 + 10 && Clock::now() < deadline; ++i) {
      std::this_thread::sleep_until(std::min(next, deadline));
      if (Clock::now() >= deadline) break;
      last = sample(eng.pid(), start);
      if (last.rssKiB < 0) {
        std::fprintf(stderr, "soak: the engine is gone\n%s\n", eng.diagnostics().c_str());
        stopping = true;
        for (auto& th : threads) th.join();
        return 1;
      }
      printSample("load", last);
      peakAnonKiB = std::max(peakAnonKiB, last.anonKiB);
      next += kSampleEvery;
    }
    // Streams in progress run to their end (each read is bounded), then a
    // quiet moment like the one before the baseline.
    stopping = true;
    for (auto& th : threads) th.join();
    std::this_thread::sleep_for(5s);
    Sample end = sample(eng.pid(), start);
    printSample("end", end);

    auto stop = eng.stop();
    const bool cleanStop = stop && stop->exited && stop->code == 0;
    const long errors = counts.errors() + (cleanStop ? 0 : 1);
    const bool fdsOk = end.fds - first.fds <= kFdSlack;
    const bool threadsOk = end.threads - first.threads <= kThreadSlack;

    std::printf("\nsoak: %ld s, %ld torrents of %ld MiB, %ld workers, keep 2\n", seconds, ntorrents, mib, workers);
    std::printf("%-22s %12s %12s %12s\n", "", "start", "end", "change");
    row("rss (KiB)", first.rssKiB, end.rssKiB, "");
    row("rss anon (KiB)", first.anonKiB, end.anonKiB, "peak " + std::to_string(peakAnonKiB));
    row("open fds", first.fds, end.fds, fdsOk ? "ok" : "GREW (slack " + std::to_string(kFdSlack) + ")");
    row("threads", first.threads, end.threads, threadsOk ? "ok" : "GREW (slack " + std::to_string(kThreadSlack) + ")");
    row("errors", 0, errors, errors == 0 ? "ok" : "FAIL");
    std::printf("requests %ld (streams %ld, status %ld), %.1f MiB checked, cut by eviction %ld, abandoned %ld,\n"
                "evicted before reply %ld, unexpected status %ld, wrong bytes %ld, stalls %ld, clean stop %s\n",
                counts.requests.load(), counts.streams.load(), counts.statusPolls.load(),
                static_cast<double>(counts.bytes.load()) / (1 << 20), counts.cut.load(), counts.abandoned.load(),
                counts.evictedBeforeReply.load(), counts.unexpectedStatus.load(), counts.wrongBytes.load(),
                counts.stalls.load(), cleanStop ? "yes" : "no");
    if (!cleanStop) std::fprintf(stderr, "soak: the engine did not stop cleanly\n%s\n", eng.diagnostics().c_str());
    return errors == 0 && fdsOk && threadsOk ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak: %s\n", e.what());
    return 1;
  }
}
