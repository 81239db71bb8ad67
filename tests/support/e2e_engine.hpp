#pragma once
// The built engine binary driven over HTTP against a loopback swarm, for the
// end-to-end and fault tests and the benchmarks. Header-only on purpose: it
// sits on top of the process and swarm support libraries and adds no build
// target.
//
//   vtest::e2e::Engine eng({"-keep", "1"});
//   auto s = vtest::e2e::Stream::open(eng.port(), eng.streamTarget(t.infoHash, {swarm.httpAnnounce()}));
//   std::string first = s.read(1 << 20, 60s);
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.hpp"
#include "tests/support/process_util.hpp"
#include "tests/support/swarm.hpp"

namespace vtest::e2e {

using namespace std::chrono_literals;

// True when this process sits in a network namespace whose only interface is
// loopback. The engine runs with its DHT on, so it must never start outside one.
inline bool loopbackOnly() {
  std::ifstream f("/proc/self/net/dev");
  std::string line;
  int lines = 0;
  bool other = false;
  while (std::getline(f, line) && lines < 1000) {
    ++lines;
    auto colon = line.find(':');
    if (lines <= 2 || colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name != "lo") other = true;
  }
  return lines > 2 && !other;
}

struct Status {
  bool known = false, info = false;
  long long peers = -1, seeds = -1, read = -1;
  std::string raw;
};

// The members of the status object; -1 for an absent number.
inline Status parseStatus(const std::string& body) {
  Status s;
  s.raw = body;
  auto num = [&](const std::string& key) -> long long {
    auto at = body.find("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    return std::atoll(body.c_str() + at + key.size() + 3);
  };
  s.known = body.find("\"known\":true") != std::string::npos;
  s.info = body.find("\"info\":true") != std::string::npos;
  s.peers = num("peers");
  s.seeds = num("seeds");
  s.read = num("read");
  return s;
}

struct EngineOptions {
  // The cache root; "" = <work>/root, inside a temporary folder that holds
  // nothing else of the engine's, so that a test can list around the cache
  // folder. A given root (a small file system, say) is the test's to remove.
  std::string root = "";
  std::string reserveMb = "0";
};

// The engine process, stopped the way its parent stops it (stdin closed) and
// killed if that takes too long; or signalled and waited for by the test.
class Engine {
 public:
  explicit Engine(const std::vector<std::string>& extra = {}, const EngineOptions& opt = {})
      : root_(opt.root.empty() ? work_.path() + "/root" : opt.root) {
    std::filesystem::create_directories(root_);
    std::vector<std::string> args = {"-dir", root_, "-reserve-mb", opt.reserveMb};
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<EngineProcess>(args);
  }
  ~Engine() { stop(); }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The URL line came and the process took over SIGTERM and SIGINT: a test may
  // signal it from here on.
  bool ok() const { return proc_->base().has_value() && proc_->signalsHooked(); }
  std::string diagnostics() const { return "line: " + proc_->line() + "\nstderr (tail):\n" + tail(proc_->stderrText()); }
  int port() const { return proc_->base()->port; }
  std::string token() const { return proc_->base()->token; }
  std::string log() const { return proc_->stderrText(); }
  pid_t pid() const { return proc_->proc().pid(); }
  bool running() { return proc_->proc().running(); }
  const std::string& work() const { return work_.path(); }
  const std::string& root() const { return root_; }
  std::string cacheDir() const { return root_ + "/p2p"; }

  std::string streamTarget(const std::string& ih, const std::vector<std::string>& trackers,
                           const std::string& more = "") const {
    std::string t = proc_->base()->path("stream") + "?ih=" + ih;
    for (auto& tr : trackers) t += "&tr=" + urlEncode(tr);
    return t + more;
  }
  std::string statusTarget(const std::string& ih) const { return proc_->base()->path("status") + "?ih=" + ih; }
  Status status(const std::string& ih) const {
    auto r = http::get(port(), statusTarget(ih), {}, 10s);
    Status s = parseStatus(r.body);
    if (r.status != 200) s.raw = "status " + std::to_string(r.status) + ": " + r.body + r.error;
    return s;
  }
  // Polls status until pred holds or bound passes; the last answer either way.
  template <class Pred>
  Status waitStatus(const std::string& ih, Pred pred, std::chrono::milliseconds bound) const {
    auto deadline = std::chrono::steady_clock::now() + bound;
    Status s;
    for (int i = 0; i < 100000; ++i) {
      s = status(ih);
      if (pred(s) || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(100ms);
    }
    return s;
  }

  void signal(int sig) { proc_->proc().signal(sig); }
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout) {
    auto st = proc_->proc().wait(timeout);
    if (st) {
      stopped_ = true;
      last_ = st;
    }
    return st;
  }
  // The parent's way: close stdin. nullopt when it had to be killed.
  std::optional<ExitStatus> stop() {
    if (!proc_ || stopped_) return last_;
    stopped_ = true;
    proc_->proc().closeStdin();
    last_ = proc_->proc().wait(60s);
    if (!last_) proc_->proc().kill();
    return last_;
  }

 private:
  static std::string tail(const std::string& s) { return s.size() > 4000 ? s.substr(s.size() - 4000) : s; }
  TempDir work_{"engine"};
  std::string root_;
  std::unique_ptr<EngineProcess> proc_;
  bool stopped_ = false;
  std::optional<ExitStatus> last_;
};

// One request whose body is pulled by the caller, as a player pulls it.
class Stream {
 public:
  // Sends the request and reads the status line and headers; head().status is
  // 0 when they did not arrive within `timeout`.
  static Stream open(int port, const std::string& target, const std::vector<std::string>& headers = {},
                     std::chrono::milliseconds timeout = 120s, const std::string& method = "GET") {
    Stream s;
    if (!s.conn_.open("127.0.0.1", port)) {
      s.head_.error = s.conn_.error();
      return s;
    }
    if (!s.conn_.send(http::buildRequest(method, target, port, headers))) {
      s.head_.error = "send failed";
      return s;
    }
    http::ReadOptions ro;
    ro.maxBody = 0;
    ro.headRequest = method == "HEAD";
    s.head_ = s.conn_.readResponse(timeout, ro);
    if (auto cl = s.head_.header("Content-Length")) s.length_ = std::strtoull(cl->c_str(), nullptr, 10);
    return s;
  }

  const http::Response& head() const { return head_; }
  std::uint64_t length() const { return length_; }
  std::uint64_t received() const { return got_; }
  // Up to n more body bytes: fewer only at the end of the body, when the
  // connection closed, or after `timeout`.
  std::string read(std::size_t n, std::chrono::milliseconds timeout) {
    if (got_ >= length_) return {};
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, length_ - got_));
    std::string out = conn_.readRaw(n, timeout);
    got_ += out.size();
    return out;
  }
  std::string readRest(std::chrono::milliseconds timeout) { return read(SIZE_MAX, timeout); }
  bool waitClosed(std::chrono::milliseconds timeout) { return conn_.waitClosed(timeout); }
  void close() { conn_.close(); }

 private:
  http::Connection conn_;
  http::Response head_;
  std::uint64_t length_ = 0;
  std::uint64_t got_ = 0;
};

}  // namespace vtest::e2e
