#include "tests/support/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vtest {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what, int err = errno) {
  throw std::runtime_error(what + ": " + std::strerror(err));
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// PATH is searched in the parent: between fork and exec only async-signal-safe
// calls are allowed, and the test process runs libtorrent's threads.
std::string resolve(const std::string& prog) {
  if (prog.find('/') != std::string::npos) return prog;
  const char* path = ::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + prog;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return prog;  // execve reports ENOENT
}

int openOut(const std::string& file) {
  int fd = file.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                        : ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("open " + (file.empty() ? std::string("/dev/null") : file));
  return fd;
}

struct Spawned {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;  // parent's ends of the pipes, or -1
};

// Our side of a pipe never blocks (poll decides when to read); the child's side
// is an ordinary blocking descriptor.
void nonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A child writing to a closed pipe must die of SIGPIPE as usual, but this process
// must not: ignore it here once, and restore the default in every child.
void ignoreSigpipeOnce() {
  static const bool done = [] {
    struct sigaction sa {};
    ::sigaction(SIGPIPE, nullptr, &sa);
    if (sa.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

Spawned spawn(const std::vector<std::string>& argv, const SpawnOptions& opt, bool pipeStderr) {
  if (argv.empty()) throw std::invalid_argument("spawn: empty argv");
  ignoreSigpipeOnce();

  // Everything the child needs is built before fork.
  std::string exe = resolve(argv[0]);
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; e && *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    bool overridden = false;
    for (auto& x : opt.extraEnv)
      if (x.substr(0, x.find('=')) == key) overridden = true;
    if (!overridden) envStore.push_back(std::move(kv));
  }
  for (auto& x : opt.extraEnv) envStore.push_back(x);
  std::vector<char*> cenv;
  for (auto& e : envStore) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  // Every descriptor is close-on-exec; dup2 onto 0/1/2 clears the flag for those only.
  int childIn = -1, childOut = -1, childErr = -1;
  Spawned s;
  int report[2] = {-1, -1};
  auto cleanup = [&] {
    closeFd(childIn), closeFd(childOut), closeFd(childErr);
    closeFd(s.in), closeFd(s.out), closeFd(s.err);
    closeFd(report[0]), closeFd(report[1]);
  };
  try {
    if (opt.stdinMode == "pipe") {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) fail("pipe");
      childIn = p[0], s.in = p[1];
    } else if (opt.stdinMode == "empty") {
      // A pipe whose write end is closed at once: EOF on the first read.
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) fail("pipe");
      childIn = p[0];
      ::close(p[1]);
    } else if (opt.stdinMode == "null") {
      childIn = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (childIn < 0) fail("open /dev/null");
    } else {
      throw std::invalid_argument("spawn: bad stdinMode " + opt.stdinMode);
    }
    if (opt.pipeStdout) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) fail("pipe");
      s.out = p[0], childOut = p[1];
      nonBlocking(s.out);
    } else {
      childOut = openOut(opt.stdoutFile);
    }
    if (pipeStderr) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) fail("pipe");
      s.err = p[0], childErr = p[1];
      nonBlocking(s.err);
    } else {
      childErr = openOut(opt.stderrFile);
    }
    if (::pipe2(report, O_CLOEXEC) != 0) fail("pipe");
  } catch (...) {
    cleanup();
    throw;
  }

  const char* cwd = opt.cwd.empty() ? nullptr : opt.cwd.c_str();
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    cleanup();
    fail("fork", e);
  }
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    sigset_t all;
    ::sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // Move every end above 2 first so that dup2 never clobbers one of them.
    int fds[4] = {childIn, childOut, childErr, report[1]};
    for (int& fd : fds) {
      if (fd <= 2) {
        int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) goto failed;
        fd = moved;
      }
    }
    report[1] = fds[3];
    for (int i = 0; i < 3; ++i)
      if (::dup2(fds[i], i) < 0) goto failed;
    if (cwd && ::chdir(cwd) != 0) goto failed;
    {
      // Descriptors opened by other threads without O_CLOEXEC must not leak into
      // the child either (they would keep sockets and pipes open). The report
      // pipe stays: it is close-on-exec anyway.
      bool closed = report[1] == 3 ||
                    ::syscall(SYS_close_range, 3U, static_cast<unsigned>(report[1] - 1), 0U) == 0;
      closed = closed && ::syscall(SYS_close_range, static_cast<unsigned>(report[1] + 1), ~0U, 0U) == 0;
      if (!closed) {
        long maxFd = ::sysconf(_SC_OPEN_MAX);
        for (int fd = 3; fd < maxFd; ++fd)
          if (fd != report[1]) ::close(fd);
      }
      ::execve(exe.c_str(), cargv.data(), cenv.data());
    }
  failed:
    int e = errno;
    ssize_t w = ::write(report[1], &e, sizeof e);
    (void)w;
    ::_exit(127);
  }

  closeFd(childIn), closeFd(childOut), closeFd(childErr), closeFd(report[1]);
  // The report pipe closes on a successful exec (EOF) or carries the child's errno.
  int childErrno = 0;
  ssize_t n;
  do n = ::read(report[0], &childErrno, sizeof childErrno);
  while (n < 0 && errno == EINTR);
  closeFd(report[0]);
  s.pid = pid;
  if (n == sizeof childErrno) {
    int st;
    ::waitpid(pid, &st, 0);
    closeFd(s.in), closeFd(s.out), closeFd(s.err);
    fail("spawn " + argv[0], childErrno);
  }
  return s;
}

ExitStatus decode(int st) {
  ExitStatus e;
  if (WIFEXITED(st)) {
    e.exited = true;
    e.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    e.signal = WTERMSIG(st);
  }
  return e;
}

// Reads what is available; false on EOF or a hard error.
bool drain(int fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

}  // namespace

Subprocess::Subprocess(const std::vector<std::string>& argv, const SpawnOptions& opt) {
  Spawned s = spawn(argv, opt, false);
  pid_ = s.pid;
  stdin_ = s.in;
  stdout_ = s.out;
}

Subprocess::Subprocess(Subprocess&& o) noexcept
    : pid_(o.pid_), stdin_(o.stdin_), stdout_(o.stdout_), buf_(std::move(o.buf_)), status_(o.status_) {
  o.pid_ = -1, o.stdin_ = -1, o.stdout_ = -1;
  o.status_.reset();
}

Subprocess& Subprocess::operator=(Subprocess&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0 && !status_) kill();
    closeFd(stdin_);
    closeFd(stdout_);
    pid_ = o.pid_, stdin_ = o.stdin_, stdout_ = o.stdout_;
    buf_ = std::move(o.buf_);
    status_ = o.status_;
    o.pid_ = -1, o.stdin_ = -1, o.stdout_ = -1;
    o.status_.reset();
  }
  return *this;
}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !status_) kill();
  closeFd(stdin_);
  closeFd(stdout_);
  pid_ = -1;
}

bool Subprocess::running() {
  if (pid_ <= 0 || status_) return false;
  int st;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = decode(st);
    return false;
  }
  return r == 0;
}

void Subprocess::closeStdin() { closeFd(stdin_); }

std::optional<std::string> Subprocess::readStdoutLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (stdout_ < 0) break;
    pollfd p{stdout_, POLLIN, 0};
    int r = ::poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return std::nullopt;  // timeout; what was read stays buffered
    if (!drain(stdout_, buf_)) closeFd(stdout_);
  }
  // EOF: a last line without "\n" still counts once.
  if (buf_.empty()) return std::nullopt;
  std::string line = std::move(buf_);
  buf_.clear();
  return line;
}

std::string Subprocess::readStdoutRest(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (stdout_ >= 0) {
    pollfd p{stdout_, POLLIN, 0};
    int r = ::poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) break;
    if (!drain(stdout_, buf_)) closeFd(stdout_);
  }
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

void Subprocess::signal(int sig) {
  // Never signal a PID we already reaped: it may belong to someone else now.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<ExitStatus> Subprocess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = Clock::now() + timeout;
  auto nap = std::chrono::microseconds(200);
  for (;;) {
    int st;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = decode(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::microseconds>(
        nap, std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now())));
    nap = std::min<std::chrono::microseconds>(nap * 2, std::chrono::milliseconds(10));
  }
}

void Subprocess::kill() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int st;
  pid_t r;
  do r = ::waitpid(pid_, &st, 0);
  while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = decode(st);
  else status_ = ExitStatus{};
}

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
              const std::string& stdinData) {
  SpawnOptions opt;
  opt.stdinMode = stdinData.empty() ? "null" : "pipe";
  opt.pipeStdout = true;
  Spawned s = spawn(argv, opt, true);
  if (s.in >= 0) nonBlocking(s.in);

  RunResult res;
  auto deadline = Clock::now() + timeout;
  size_t written = 0;
  while (s.out >= 0 || s.err >= 0) {
    pollfd p[3];
    int n = 0, iOut = -1, iErr = -1, iIn = -1;
    if (s.out >= 0) iOut = n, p[n++] = {s.out, POLLIN, 0};
    if (s.err >= 0) iErr = n, p[n++] = {s.err, POLLIN, 0};
    if (s.in >= 0) iIn = n, p[n++] = {s.in, POLLOUT, 0};
    int left = msLeft(deadline);
    if (left == 0) {
      res.timedOut = true;
      break;
    }
    int r = ::poll(p, static_cast<nfds_t>(n), left);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (iOut >= 0 && p[iOut].revents && !drain(s.out, res.out)) closeFd(s.out);
    if (iErr >= 0 && p[iErr].revents && !drain(s.err, res.err)) closeFd(s.err);
    if (iIn >= 0 && p[iIn].revents) {
      ssize_t w = ::write(s.in, stdinData.data() + written, stdinData.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A child that stops reading (EPIPE) simply gets no more input.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == stdinData.size()) closeFd(s.in);
    }
  }
  closeFd(s.in), closeFd(s.out), closeFd(s.err);

  int st = 0;
  pid_t r = 0;
  // Output closed; the child should end at once, but a daemonising child may
  // leave the pipes to a grandchild, so the wait is still bounded.
  while (!res.timedOut) {
    r = ::waitpid(s.pid, &st, WNOHANG);
    if (r == s.pid || (r < 0 && errno != EINTR)) break;
    if (Clock::now() >= deadline) {
      res.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (res.timedOut) {
    ::kill(s.pid, SIGKILL);
    do r = ::waitpid(s.pid, &st, 0);
    while (r < 0 && errno == EINTR);
  }
  if (r == s.pid) res.status = decode(st);
  return res;
}

TempDir::TempDir(const std::string& tag) {
  std::string tmpl = "/tmp/vornex-" + tag + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) fail("mkdtemp " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Something a child left read-only must not keep the folder alive.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vtest
