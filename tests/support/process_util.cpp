/*
 * Starts the engine binary for a test and takes the port and token from its first stdout line. The
 * EngineProcess constructor goes in a fixed order: spawn, wait for one line, parse it and, only if
 * it parsed, poll /proc until the stop signals are blocked. A line that is late or malformed does
 * not throw; it leaves base() empty and signalsHooked() false, so tests must check them.
 */
#include "tests/support/process_util.hpp"

#include <signal.h>

#include <cstdint>
#include <fstream>
#include <thread>
#include <regex>
#include <sstream>

namespace vtest {

std::string vornexBinary() { return VORNEX_BINARY; }

std::optional<BaseUrl> parseBaseUrl(const std::string& line) {
  static const std::regex re(R"(^http://127\.0\.0\.1:(\d+)/([0-9a-f]{32})$)");
  std::smatch m;
  if (!std::regex_match(line, m, re)) return std::nullopt;
  const std::string port = m[1].str();
  // Five digits at most keep std::stoi from overflowing; a leading 0 is refused, so 08080 does not
  // pass as 8080.
  if (port.size() > 5 || port[0] == '0') return std::nullopt;
  int p = std::stoi(port);
  if (p < 1 || p > 65535) return std::nullopt;
  return BaseUrl{line, p, m[2].str()};
}

EngineProcess::EngineProcess(const std::vector<std::string>& args, const EngineStartOptions& opt)
    : stderrPath_(tmp_.path() + "/stderr.log") {
  std::vector<std::string> argv{vornexBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions so;
  so.stdinMode = opt.stdinMode;
  so.pipeStdout = true;
  so.stderrFile = stderrPath_;
  proc_ = Subprocess(argv, so);
  if (auto l = proc_.readStdoutLine(opt.lineTimeout)) {
    line_ = *l;
    base_ = parseBaseUrl(line_);
    if (base_) hooked_ = waitStopSignalsHooked(proc_.pid());
  }
}

bool waitStopSignalsHooked(pid_t pid, std::chrono::milliseconds timeout) {
  // Signal n is bit n - 1 of the mask: SIGINT (2) and SIGTERM (15) give 0x2 | 0x4000 = 0x4002.
  const std::uint64_t want = (std::uint64_t{1} << (SIGTERM - 1)) | (std::uint64_t{1} << (SIGINT - 1));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  for (;;) {
    // Reopened on each round for a fresh snapshot. If the process is gone, seen stays false until
    // the timeout.
    std::ifstream in(path);
    std::string line;
    bool seen = false;
    while (std::getline(in, line)) {
      if (line.rfind("SigBlk:", 0) != 0) continue;
      std::uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
      seen = (mask & want) == want;
      break;
    }
    if (seen) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

std::string EngineProcess::stderrText() const { return readFileText(stderrPath_); }

std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t countOccurrences(const std::string& hay, const std::string& needle) {
  if (needle.empty()) return 0;
  std::size_t n = 0;
  // Stepping over the whole needle prevents overlaps: "aa" in "aaaa" counts 2, not 3.
  for (auto pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) ++n;
  return n;
}

}  // namespace vtest
