/*
 * Writes stamped lines to standard error and limits repeats per kind; admit only decides and
 * returns the text, which its caller then hands to logLine.
 */
#include "p2p/log.hpp"

#include "p2p/expect.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace p2p {

namespace {
std::mutex logMu;
}

void logLine(std::string_view msg) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(sizeof stamp + msg.size() + 1);
  line.append(stamp).append(msg).push_back('\n');

  // Held across the whole loop, so a line finished in several writes is not split by another
  // thread's.
  std::lock_guard lk(logMu);
  // One write per line; the loop only finishes a write the kernel cut short.
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    off += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> LogLimiter::admit(const std::string& kind, std::string msg, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto& s = slots_[kind];
  // A window opens at the first call after the last one ran out. The held count outlives this
  // reset: with a burst of 2, five calls in one window pass two, and the next window's first line
  // reports 3.
  if (!s.begun || now - s.start >= window_) {
    s.begun = true;
    s.start = now;
    s.used = 0;
  }
  if (s.used >= burst_) {
    ++s.held;
    return std::nullopt;
  }
  ++s.used;
  if (s.held > 0) {
    msg += " (" + std::to_string(s.held) + " similar lines not shown)";
    s.held = 0;
  }
  return msg;
}

// Does not return; the line goes out unbuffered, so abort cannot lose it.
void threadViolation(const char* what, const char* file, int line) {
  logLine(std::string("p2p: internal error: ") + what + " (" + file + ":" + std::to_string(line) + ")");
  std::abort();
}

}  // namespace p2p
