#pragma once
// Running the built vornex binary in tests: start it, read its one stdout
// line, and take the port and token out of the base URL.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/subprocess.hpp"

namespace vtest {

using namespace std::chrono_literals;

// The engine binary of this build.
std::string vornexBinary();

struct BaseUrl {
  std::string url;    // "http://127.0.0.1:<port>/<token>"
  int port = 0;
  std::string token;  // 32 lowercase hexadecimal digits
  std::string path(const std::string& route) const { return "/" + token + "/" + route; }
};

// Accepts exactly ^http://127\.0\.0\.1:\d+/[0-9a-f]{32}$ with a port in 1..65535.
std::optional<BaseUrl> parseBaseUrl(const std::string& line);

struct EngineStartOptions {
  std::string stdinMode = "pipe";  // see SpawnOptions
  std::chrono::milliseconds lineTimeout = 60s;
};

// A vornex process started with stdout on a pipe and stderr in a file under
// a temporary folder.
class EngineProcess {
 public:
  // args exclude the program path. Throws when the binary cannot be started.
  explicit EngineProcess(const std::vector<std::string>& args, const EngineStartOptions& opt = {});

  Subprocess& proc() { return proc_; }
  // The stdout line, or empty when none came in time.
  const std::string& line() const { return line_; }
  const std::optional<BaseUrl>& base() const { return base_; }
  // Whether SIGTERM/SIGINT were seen taken over by the process (see
  // waitStopSignalsHooked) after the line arrived.
  bool signalsHooked() const { return hooked_; }
  std::string stderrText() const;
  const std::string& stderrPath() const { return stderrPath_; }

 private:
  TempDir tmp_;
  std::string stderrPath_;
  Subprocess proc_;
  std::string line_;
  std::optional<BaseUrl> base_;
  bool hooked_ = false;
};

// The engine hooks SIGTERM and SIGINT a moment after printing its line; until
// then they end it at once without a clean stop. A test that signals must
// wait for this first: true once the main thread of pid blocks both (they are
// then taken only by its signal task).
bool waitStopSignalsHooked(pid_t pid, std::chrono::milliseconds timeout = 10s);

std::string readFileText(const std::string& path);

// Number of non-overlapping occurrences of needle in hay.
std::size_t countOccurrences(const std::string& hay, const std::string& needle);

}  // namespace vtest
