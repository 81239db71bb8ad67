#pragma once
// Child processes for tests: the engine binary, peers, trackers, tools.
// The destructor kills (SIGKILL) and reaps a child that still runs.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vtest {

struct SpawnOptions {
  // stdin: "pipe" (stdinFd()/closeStdin()), "null" (/dev/null) or "empty" (an empty file: EOF at once).
  std::string stdinMode = "null";
  // Capture stdout through a pipe (readStdoutLine) when true; else to stdoutFile ("" = /dev/null).
  bool pipeStdout = false;
  std::string stdoutFile;
  std::string stderrFile;  // "" = /dev/null
  std::string cwd;         // "" = inherit
  std::vector<std::string> extraEnv;  // "K=V"
};

struct ExitStatus {
  bool exited = false;  // normal exit
  int code = -1;        // exit code when exited
  int signal = 0;       // terminating signal otherwise
};

class Subprocess {
 public:
  Subprocess() = default;
  Subprocess(const std::vector<std::string>& argv, const SpawnOptions& opt);  // throws on failure
  Subprocess(Subprocess&&) noexcept;
  Subprocess& operator=(Subprocess&&) noexcept;
  Subprocess(const Subprocess&) = delete;
  ~Subprocess();

  pid_t pid() const { return pid_; }
  bool running();
  int stdinFd() const { return stdin_; }
  void closeStdin();
  // One line of stdout (without "\n"), or nullopt on timeout/EOF.
  std::optional<std::string> readStdoutLine(std::chrono::milliseconds timeout);
  // Everything left on the stdout pipe until EOF (bounded by timeout).
  std::string readStdoutRest(std::chrono::milliseconds timeout);
  void signal(int sig);
  // Reaps the child; nullopt when it did not end in time.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);
  void kill();  // SIGKILL + reap

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  std::string buf_;
  std::optional<ExitStatus> status_;
};

struct RunResult {
  ExitStatus status;
  std::string out, err;
  bool timedOut = false;
};
// Runs argv to completion (killed after timeout), capturing stdout and stderr.
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
              const std::string& stdinData = "");

// A fresh temporary folder /tmp/vornex-<tag>-XXXXXX, removed with all it
// holds by the destructor. The tag only tells a left-over folder's owner.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vtest
