// vornex: the process entry. Parses the command line, starts the engine,
// prints its base URL as the one line on standard output, then runs until
// standard input ends or SIGTERM/SIGINT arrives, and closes the engine.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cmd/vornex/dns_fallback.hpp"
#include "cmd/vornex/flags.hpp"
#include "p2p/engine.hpp"
#include "p2p/log.hpp"

namespace {

// Events without payload, room for two so that each of the two posters can
// post its one event without ever blocking; only the first is taken.
class StopQueue {
 public:
  void post() {
    std::lock_guard lk(mu_);
    if (count_ < 2) ++count_;
    cv_.notify_one();
  }
  void waitFirst() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ > 0; });
    --count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

void writeAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nobody is listening; nothing better to do with the text
    }
    off += static_cast<std::size_t>(n);
  }
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Starts a thread that has the stop signals blocked from its first
// instruction on, while the calling thread keeps its own mask. Threads inherit
// the mask of their creator, so everything that thread starts blocks them too.
template <class F>
std::thread startBlocked(F&& f) {
  sigset_t set = stopSignals(), old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  std::thread t(std::forward<F>(f));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  // A parent that stops reading our standard error (or exits) must not end us
  // with SIGPIPE at the next log line, leaving the cache folder behind: a
  // failed write to a closed pipe is an error to ignore, like any other.
  ::signal(SIGPIPE, SIG_IGN);
  // A parent that ignores SIGCHLD passes that on through exec, and then the
  // media workers' exit statuses would be lost to the kernel's reaping.
  ::signal(SIGCHLD, SIG_DFL);
  auto parsed = vornex::parseFlags(std::vector<std::string>(argv, argv + argc));
  if (auto* ex = std::get_if<vornex::FlagExit>(&parsed)) {
    writeAll(STDERR_FILENO, ex->stderrText);
    return ex->status;
  }
  const auto flags = std::get<vornex::Flags>(parsed);
  if (flags.dir.empty()) {
    writeAll(STDOUT_FILENO, "error: -dir is required\n");
    return 2;
  }

  // The logger writes to standard error and nowhere else; nothing to point.

  // Every browser tab, peer connection and open file holds a descriptor; the
  // usual soft limit of 1024 is far below what the hard limit allows.
  struct rlimit nofile {};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }

  struct stat st;
  if (::stat("/etc/resolv.conf", &st) != 0) vornex::installFallbackResolver();

  // Until the signal task is hooked, SIGTERM and SIGINT keep their default
  // effect: this thread leaves them unblocked, so a signal arriving during the
  // start ends the process at once. Every thread of the engine must block them
  // from birth, or one of them could take a signal and die of it after the
  // hook is in place; so the engine is started from a thread that blocks them.
  p2p::Result<p2p::EnginePtr> started;
  startBlocked([&] {
    started = p2p::StartOpts(flags.dir, p2p::Options{flags.keep, flags.reserveMb << 20, flags.conns});
  }).join();
  if (started.err) {
    writeAll(STDOUT_FILENO, "error: " + started.err.message() + "\n");
    ::_exit(1);  // engine threads may linger; nothing of ours needs cleaning up
  }
  p2p::EnginePtr engine = started.value;
  // From the base URL line on the parent may ask us to stop at any moment, and
  // a stop must close the engine and wipe the cache: so this thread blocks
  // the signals before the line goes out, and from then on they are blocked
  // in every thread and taken only by sigwait, which holds at most one
  // pending signal of each kind (one arriving between the line and the hook
  // would otherwise end the process and leave the cache behind).
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  writeAll(STDOUT_FILENO, engine->Base + "\n");

  StopQueue stops;
  startBlocked([&stops] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      break;  // end of file or a read error
    }
    stops.post();
  }).detach();

  std::thread([&stops, set] {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) stops.post();
  }).detach();

  stops.waitFirst();
  engine->Close();
  // Detached threads may still block in read() or sigwait(); end the process
  // without running destructors under them.
  std::fflush(nullptr);
  ::_exit(0);
}
