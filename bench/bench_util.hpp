#pragma once
// Helpers the streaming benchmarks share: medians, a paced player, and what
// /proc says about a process.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vbench {

using Clock = std::chrono::steady_clock;

// A benchmark that cannot set itself up stops with the reason: a figure
// measured over a failed step would mislead.
template <class E>
inline void must(const E& err, const char* what) {
  if (!err) return;
  std::fprintf(stderr, "bench: %s: %s\n", what, err.message().c_str());
  std::exit(1);
}

inline double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A player: wants `chunk` bytes every `tick`, from `pull` (which blocks until it
// has them or returns fewer at the end). Gaps are the times between successive
// deliveries; a late chunk pushes the schedule back, as a rebuffering player does.
struct PlayerResult {
  int stalls = 0;          // gaps over 1 s
  double stalled = 0;      // their total beyond the tick (time spent waiting)
  double maxGap = 0;
  std::uint64_t bytes = 0;
  bool ended = false;      // the stream ended early
};

// Bookkeeping of one delivery at `gap` seconds after the previous one.
inline void countGap(PlayerResult& r, double gap, double tick) {
  r.maxGap = std::max(r.maxGap, gap);
  if (gap > 1.0) {
    ++r.stalls;
    r.stalled += gap - tick;
  }
}

inline PlayerResult play(double seconds, std::size_t chunk, std::chrono::milliseconds tick,
                         const std::function<std::size_t(std::size_t)>& pull) {
  PlayerResult r;
  const double tickS = std::chrono::duration<double>(tick).count();
  auto start = Clock::now(), last = start, due = start;
  while (secs(Clock::now() - start) < seconds) {
    std::this_thread::sleep_until(due);
    std::size_t n = pull(chunk);
    auto now = Clock::now();
    r.bytes += n;
    if (n < chunk) {
      std::fprintf(stderr, "player: stream ended after %llu bytes\n", static_cast<unsigned long long>(r.bytes));
      r.ended = true;
      r.stalls += 1000;
      break;
    }
    if (r.bytes > chunk) countGap(r, secs(now - last), tickS);  // the first delivery is start-up, not a stall
    last = now;
    due = std::max(due + tick, now);
  }
  return r;
}

// The same player on a download whose contiguous prefix is known over time:
// (seconds since start, bytes from offset 0 available), in time order.
inline PlayerResult playTimeline(const std::vector<std::pair<double, std::uint64_t>>& prefix, double seconds,
                                 std::size_t chunk, double tick) {
  PlayerResult r;
  std::size_t i = 0;
  auto availableAt = [&](std::uint64_t bytes) -> double {  // first time the prefix holds `bytes`; <0: never
    while (i < prefix.size() && prefix[i].second < bytes) ++i;
    return i < prefix.size() ? prefix[i].first : -1;
  };
  double t0 = availableAt(chunk);
  if (t0 < 0) return r;
  double last = t0, due = t0;
  for (std::uint64_t k = 1;; ++k) {
    double at = availableAt((k + 1) * chunk);
    if (at < 0) {
      r.bytes = k * chunk;
      break;  // the download ended (or its record did): no stall to count
    }
    double now = std::max(due + tick, at);
    if (now - t0 > seconds) break;
    countGap(r, now - last, tick);
    last = now;
    due = now;
    r.bytes = (k + 1) * chunk;
  }
  return r;
}

// What the kernel says about a process: resident anonymous and total memory
// (KiB) and CPU seconds so far.
struct ProcStat {
  long rssAnonKiB = 0, vmRssKiB = 0;
  double cpuSeconds = 0;
  bool ok = false;
};

inline ProcStat procStat(pid_t pid) {
  ProcStat s;
  std::string base = "/proc/" + std::to_string(pid);
  std::ifstream st(base + "/status");
  std::string line;
  for (int i = 0; i < 200 && std::getline(st, line); ++i) {
    if (line.rfind("RssAnon:", 0) == 0) s.rssAnonKiB = std::atol(line.c_str() + 8);
    if (line.rfind("VmRSS:", 0) == 0) s.vmRssKiB = std::atol(line.c_str() + 6);
  }
  std::ifstream stat(base + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return s;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  // Fields after the name: state is 3rd; utime and stime are the 14th and 15th.
  double ticks = 0;
  for (int f = 3; f <= 15 && rest >> field; ++f)
    if (f == 14 || f == 15) ticks += std::atof(field.c_str());
  s.cpuSeconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  s.ok = s.vmRssKiB > 0;
  return s;
}

// Samples a process every 200 ms on a thread of its own, keeping the peaks.
class PeakSampler {
 public:
  explicit PeakSampler(pid_t pid) : pid_(pid), t_([this] { loop(); }) {}
  ~PeakSampler() { stop(); }
  void stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }
  long peakAnonKiB() const { return anon_; }
  long peakRssKiB() const { return rss_; }

 private:
  void loop() {
    for (int i = 0; i < 100000 && !stop_; ++i) {
      auto s = procStat(pid_);
      if (s.ok) {
        anon_ = std::max(anon_.load(), s.rssAnonKiB);
        rss_ = std::max(rss_.load(), s.vmRssKiB);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> anon_{0}, rss_{0};
  std::thread t_;
};

}  // namespace vbench
