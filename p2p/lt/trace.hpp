#pragma once
// A trace of the request scheduling, for tuning it: compiled in only with
// -DVORNEX_TRACE=ON, and then written only when VORNEX_TRACE_FILE names a
// file. It records libtorrent's peer messages, block arrivals and state
// changes, and every change of what readers want, each line stamped with the
// monotonic clock's seconds, which the streaming bench's own trace lines share
// (bench/trace.py reads both). A default build has none of it: the calls
// below are empty there.
#ifdef VORNEX_TRACE
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#endif

namespace p2p::ltclient::trace {

#ifdef VORNEX_TRACE
inline std::FILE* file() {
  static std::FILE* f = [] {
    const char* p = std::getenv("VORNEX_TRACE_FILE");
    return p && *p ? std::fopen(p, "a") : nullptr;
  }();
  return f;
}
inline bool on() { return file() != nullptr; }
inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
// One line: `at` (monotonic seconds), a space, then the text.
__attribute__((format(printf, 2, 3))) inline void line(double at, const char* fmt, ...) {
  std::FILE* f = file();
  if (!f) return;
  static std::mutex mu;
  std::lock_guard lk(mu);
  std::fprintf(f, "%.4f ", at);
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(f, fmt, ap);
  va_end(ap);
  std::fputc('\n', f);
}
#else
constexpr bool on() { return false; }
inline double now() { return 0; }
inline void line(double, const char*, ...) {}
#endif

}  // namespace p2p::ltclient::trace
