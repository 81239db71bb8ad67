#include "p2p/media/worker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "p2p/reader_io.hpp"

extern char** environ;

namespace p2p::media {

namespace {

std::atomic<int> running{0};

// What the request's coroutine and its helpers share; all of them run on the
// request's strand, so only the cancellation callback posts here.
struct Shared {
  explicit Shared(const asio::any_io_executor& ex) : ex(ex), helpersDone(ex, asio::steady_timer::time_point::max()) {}
  asio::any_io_executor ex;
  pid_t pid = -1;
  bool reaped = false;
  bool cancelled = false;
  bool timedOut = false;
  int helpers = 0;
  asio::steady_timer helpersDone;
  FileReader* rd = nullptr;

  void kill() {
    if (!reaped && pid > 0) ::kill(pid, SIGKILL);
    if (rd) rd->cancel();
  }
  void helperEnded() {
    if (--helpers == 0) helpersDone.cancel();
  }
};

// The byte service on fd 3: one request at a time, answered from the reader.
asio::awaitable<void> serveBytes(std::shared_ptr<Shared> sh, asio::local::stream_protocol::socket& sock,
                                 FileReader& rd, std::int64_t size, std::int64_t& served) {
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<PendingRead> p;
  std::string data;
  for (;;) {
    std::array<std::int64_t, 2> req{};
    boost::system::error_code ec;
    co_await asio::async_read(sock, asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::int64_t off = req[0], len = req[1], n = -1;
    data.clear();
    // A worker asks for what its buffer holds; anything else is not one of ours.
    if (off >= 0 && len >= 0 && off <= size && len <= (1 << 20)) {
      len = std::min(len, size - off);
      if (!rd.seek(off, Whence::start).err) {
        bool failed = false;
        while (static_cast<std::int64_t>(data.size()) < len) {
          p = startRead(rd, ex, static_cast<std::size_t>(len) - data.size(), p);
          co_await finish(*p);
          if (p->err) {
            failed = true;
            break;
          }
          data.append(p->buf.data(), p->n);
          if (p->n == 0 || p->eof) break;
        }
        if (!failed || !data.empty()) n = static_cast<std::int64_t>(data.size());
      }
    }
    served += std::max<std::int64_t>(n, 0);
    std::array<asio::const_buffer, 2> reply{asio::buffer(&n, sizeof n), asio::buffer(data)};
    co_await asio::async_write(sock, reply, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  sh->helperEnded();
}

asio::awaitable<void> readErr(std::shared_ptr<Shared> sh, asio::posix::stream_descriptor& err, std::string& out) {
  std::array<char, 4096> buf;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await err.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    out.append(buf.data(), n);
    // The last words are what tell why it failed.
    if (out.size() > 4096) out.erase(0, out.size() - 2048);
  }
  sh->helperEnded();
}


// Starts the worker with fd 3 the byte socket, stdout and stderr pipes to
// us. With args it runs them; without (null) it waits for them on stdin.
std::optional<WorkerPool::Proc> spawnWorker(const std::string& program, const std::vector<std::string>* args) {
  int sv[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* fds : {sv, out, err, in})
      for (int i = 0; i < 2; ++i)
        if (fds[i] >= 0) ::close(std::exchange(fds[i], -1));
  };
  // stdin of a waiting worker is a socket so that sending to one that died
  // fails with EPIPE instead of raising SIGPIPE here.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(err, O_CLOEXEC) != 0 || (!args && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)) {
    closeAll();
    return std::nullopt;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (args)
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  else
    posix_spawn_file_actions_adddup2(&fa, in[1], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 3);
  // The engine's own sockets and files are not all close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, dflt;
  sigemptyset(&none);
  sigemptyset(&dflt);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&dflt, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvS{program};
  if (args)
    argvS.insert(argvS.end(), args->begin(), args->end());
  else
    argvS.push_back("wait");
  std::vector<char*> argv;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Nothing of the engine's environment but what a sanitizer build reads.
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e)
    for (const char* keep : {"ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS=", "TSAN_OPTIONS="})
      if (std::strncmp(*e, keep, std::strlen(keep)) == 0) envp.push_back(*e);
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  for (int* fds : {sv, out, err, in})
    if (fds[1] >= 0) ::close(std::exchange(fds[1], -1));
  if (rc != 0) {
    closeAll();
    return std::nullopt;
  }
  WorkerPool::Proc p;
  p.pid = pid;
  p.sock = std::exchange(sv[0], -1);
  p.out = std::exchange(out[0], -1);
  p.err = std::exchange(err[0], -1);
  p.args = std::exchange(in[0], -1);
  return p;
}

// Kills and reaps a worker that never got (or could not take) a request.
void endIdle(WorkerPool::Proc& p) {
  ::kill(p.pid, SIGKILL);
  int status = 0;
  while (::waitpid(p.pid, &status, 0) < 0 && errno == EINTR) {
  }
  p.closeFds();
}

bool sendArgs(int fd, const std::vector<std::string>& args) {
  std::string msg;
  auto put = [&](std::uint32_t v) { msg.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(static_cast<std::uint32_t>(args.size()));
  for (const auto& a : args) {
    put(static_cast<std::uint32_t>(a.size()));
    msg += a;
  }
  // A few hundred bytes into an empty socket buffer: never blocks.
  std::size_t done = 0;
  while (done < msg.size()) {
    ssize_t n = ::send(fd, msg.data() + done, msg.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}
}  // namespace

std::string WorkerResult::failure() const {
  if (!started) return "the media worker could not be started";
  if (cancelled) return "request canceled";
  if (timedOut) return "the media worker took too long";
  if (tooLarge) return "the media worker's answer was too large";
  if (hung) return "the media worker did not exit after its answer";
  std::string why = err;
  while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
  if (auto nl = why.rfind('\n'); nl != std::string::npos) why.erase(0, nl + 1);
  const std::string prefix = "vornex-media: ";
  if (why.rfind(prefix, 0) == 0) why.erase(0, prefix.size());
  if (signal) return "the media worker crashed (signal " + std::to_string(signal) + ")";
  if (why.empty()) why = "the media worker failed (exit " + std::to_string(exitCode) + ")";
  return why;
}

std::string findWorker() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  auto dir = self.parent_path();
  for (auto cand : {dir / "vornex-media", dir / ".." / "libexec" / "vornex" / "vornex-media"}) {
    if (::access(cand.c_str(), X_OK) == 0) return cand.lexically_normal().string();
  }
  return {};
}

int workersRunning() { return running.load(); }

void WorkerPool::Proc::closeFds() {
  for (int* fd : {&sock, &out, &err, &args})
    if (*fd >= 0) ::close(std::exchange(*fd, -1));
}

WorkerPool::WorkerPool(std::string program, std::size_t idle) : program_(std::move(program)), target_(idle) {}

WorkerPool::~WorkerPool() { close(); }

void WorkerPool::warmUp(std::size_t upTo) {
  std::size_t want;
  {
    std::lock_guard lk(mu_);
    const std::size_t target = upTo > 0 ? std::min(upTo, target_) : target_;
    if (closed_ || program_.empty() || idle_.size() + starting_ >= target) return;
    want = target - idle_.size() - starting_;
    starting_ += want;
  }
  // Spawning is a vfork and an exec, well under a millisecond here; the
  // libraries load in the child's own time.
  for (std::size_t i = 0; i < want; ++i) {
    auto p = spawnWorker(program_, nullptr);
    std::unique_lock lk(mu_);
    --starting_;
    if (!p) continue;
    if (closed_) {
      lk.unlock();
      endIdle(*p);
      continue;
    }
    idle_.push_back(*p);
  }
}

void WorkerPool::close() {
  std::vector<Proc> ending;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    ending.swap(idle_);
  }
  for (auto& p : ending) endIdle(p);
}

std::optional<WorkerPool::Proc> WorkerPool::take(const std::vector<std::string>& args) {
  std::optional<Proc> got;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (idle_.empty()) break;
      got = idle_.front();
      idle_.erase(idle_.begin());
    }
    // One that died while it waited (killed from outside, say) is reaped
    // here, and the next one, or one started now, serves instead.
    int status = 0;
    pid_t w = ::waitpid(got->pid, &status, WNOHANG);
    if (w == 0 && sendArgs(got->args, args)) {
      ::close(std::exchange(got->args, -1));
      break;
    }
    // Reaped (or not ours to reap): its pid may be someone else's by now.
    if (w == 0)
      endIdle(*got);
    else
      got->closeFds();
    got.reset();
  }
  return got ? got : spawnWorker(program_, &args);
}


asio::awaitable<WorkerResult> runWorker(const WorkerJob& job, FileReader& rd, std::int64_t size,
                                        std::shared_ptr<Signal> cancelled) {
  WorkerResult res;
  auto ex = co_await asio::this_coro::executor;
  if (job.program.empty()) co_return res;

  auto spawned = job.pool ? job.pool->take(job.args) : spawnWorker(job.program, &job.args);
  if (!spawned) co_return res;
  pid_t pid = spawned->pid;
  res.started = true;
  running.fetch_add(1);

  auto sh = std::make_shared<Shared>(ex);
  sh->pid = pid;
  sh->rd = &rd;
  asio::local::stream_protocol::socket sock(ex, asio::local::stream_protocol(), std::exchange(spawned->sock, -1));
  asio::posix::stream_descriptor outD(ex, std::exchange(spawned->out, -1));
  asio::posix::stream_descriptor errD(ex, std::exchange(spawned->err, -1));

  auto cancelId = cancelled->subscribe([sh] {
    asio::post(sh->ex, [sh] {
      sh->cancelled = true;
      sh->kill();
    });
  });
  asio::steady_timer limit(ex, job.timeout);
  limit.async_wait([sh](boost::system::error_code ec) {
    if (ec) return;
    sh->timedOut = true;
    sh->kill();
  });

  sh->helpers = 2;
  asio::co_spawn(ex, serveBytes(sh, sock, rd, size, res.bytesServed), asio::detached);
  asio::co_spawn(ex, readErr(sh, errD, res.err), asio::detached);

  std::vector<char> buf(64 * 1024);
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await outD.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec || n == 0) break;
    if (res.out.size() + n > job.maxOutput) {
      res.tooLarge = true;
      sh->kill();
      break;
    }
    res.out.append(buf.data(), n);
  }

  // Its stdout is closed: it is exiting, or killed. Waiting for it polls, so
  // that no thread blocks in waitpid and a worker that hangs after closing its
  // stdout is killed, not waited for.
  int status = 0;
  bool reaped = false;
  asio::steady_timer tick(ex);
  for (int i = 0;; ++i) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    reaped = w == pid;
    if (w == pid || (w < 0 && errno != EINTR)) break;
    if (i == 1000) {  // about 2 s
      res.hung = true;
      sh->kill();
    }
    tick.expires_after(std::chrono::milliseconds(2));
    boost::system::error_code ec;
    co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  sh->reaped = true;
  running.fetch_sub(1);
  // The next one loads its libraries now, between this answer and the
  // client's next request, rather than beside the workers of this one.
  if (job.pool) job.pool->warmUp();
  limit.cancel();
  cancelled->unsubscribe(cancelId);

  // The helpers end on their sockets' close; a byte read still waiting for
  // the swarm ends with the reader's cancel.
  rd.cancel();
  boost::system::error_code ignore;
  sock.close(ignore);
  errD.close(ignore);
  while (sh->helpers > 0) {
    sh->helpersDone.expires_at(asio::steady_timer::time_point::max());
    co_await sh->helpersDone.async_wait(asio::redirect_error(asio::use_awaitable, ignore));
  }
  sh->rd = nullptr;

  // Without its status (someone else reaped it) nothing says it succeeded.
  if (reaped && WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
  if (reaped && WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  res.cancelled = sh->cancelled;
  res.timedOut = sh->timedOut;
  co_return res;
}

}  // namespace p2p::media
