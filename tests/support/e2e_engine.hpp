#pragma once
// The built engine binary driven over HTTP against a loopback swarm, for the
// end-to-end tests and the stream benchmark. Header-only on purpose: it sits on
// top of the process and swarm support libraries and adds no build target.
//
//   vtest::e2e::Engine eng({"-keep", "1"});
//   auto s = vtest::e2e::Stream::open(eng.port(), eng.streamTarget(t.infoHash, {swarm.httpAnnounce()}));
//   std::string first = s.read(1 << 20, 60s);
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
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

// The engine process with its own cache root; stopped the way its parent
// stops it (stdin closed), killed if that takes too long.
class Engine {
 public:
  explicit Engine(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-dir", root_.path(), "-reserve-mb", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<EngineProcess>(args);
  }
  ~Engine() { stop(); }
  Engine(const Engine&) = delete;

  bool ok() const { return proc_->base().has_value(); }
  std::string diagnostics() const { return "line: " + proc_->line() + "\nstderr:\n" + proc_->stderrText(); }
  int port() const { return proc_->base()->port; }
  const std::string& root() const { return root_.path(); }
  std::string cacheDir() const { return root_.path() + "/p2p"; }
  pid_t pid() const { return proc_->proc().pid(); }

  std::string streamTarget(const std::string& ih, const std::vector<std::string>& trackers,
                           const std::string& more = "") const {
    std::string t = proc_->base()->path("stream") + "?ih=" + ih;
    for (auto& tr : trackers) t += "&tr=" + urlEncode(tr);
    return t + more;
  }
  std::string statusTarget(const std::string& ih) const { return proc_->base()->path("status") + "?ih=" + ih; }

  // Exit status after a normal stop, or nullopt when it had to be killed.
  std::optional<ExitStatus> stop() {
    if (!proc_ || stopped_) return last_;
    stopped_ = true;
    proc_->proc().closeStdin();
    last_ = proc_->proc().wait(60s);
    if (!last_) proc_->proc().kill();
    return last_;
  }

 private:
  TempDir root_;
  std::unique_ptr<EngineProcess> proc_;
  bool stopped_ = false;
  std::optional<ExitStatus> last_;
};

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

inline Status status(const Engine& e, const std::string& ih) {
  auto r = http::get(e.port(), e.statusTarget(ih), {}, 10s);
  Status s = parseStatus(r.body);
  if (r.status != 200) s.raw = "status " + std::to_string(r.status) + ": " + r.body;
  return s;
}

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
