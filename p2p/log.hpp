#pragma once
// The process-wide logger: one line per call on standard error, prefixed with
// the local date and time as "YYYY/MM/DD HH:MM:SS ".
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace p2p {

void logLine(std::string_view msg);

// Keeps a source that can repeat itself without end (a dead tracker every
// announce, a full disk every block) from flooding the log: per kind, at most
// `burst` lines in each `window`; the first line let through after others
// were held back says how many. Safe for concurrent use.
class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  LogLimiter(int burst, Clock::duration window) : burst_(burst), window_(window) {}

  // The line to write for msg of this kind at `now`, or nothing.
  std::optional<std::string> admit(const std::string& kind, std::string msg, Clock::time_point now);

 private:
  struct Slot {
    Clock::time_point start{};
    int used = 0;
    std::uint64_t held = 0;
    bool begun = false;
  };
  int burst_;
  Clock::duration window_;
  std::mutex mu_;
  std::map<std::string, Slot> slots_;
};

}  // namespace p2p
