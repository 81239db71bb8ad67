#pragma once
// What the real-client tests share: a static page server, the logging proxy
// that tells which requests a client made (logproxy.mjs), and a check that a
// client that has gone left nothing behind in the engine (connections,
// descriptors, threads). Header-only; every wait is bounded.
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fault_util.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/process_util.hpp"
#include "tests/support/swarm.hpp"

namespace vtest::clients {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string browserDir() { return std::string(VORNEX_SOURCE_DIR) + "/tests/browser"; }

// python3's static file server on 127.0.0.1 for a page and its script; the
// browser reaches it under the names it is given, all mapped to loopback.
class PageServer {
 public:
  explicit PageServer(const std::string& dir = browserDir()) {
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
      port_ = freePort("127.0.0.1");
      SpawnOptions so;
      so.cwd = dir;
      so.stderrFile = log_.path() + "/http.log";
      proc_ = Subprocess({"python3", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port_)}, so);
      for (int i = 0; i < 100 && !ready_ && proc_.running(); ++i) {
        ready_ = tcpAccepting("127.0.0.1", port_);
        if (!ready_) std::this_thread::sleep_for(50ms);
      }
      if (!ready_) proc_.kill();
    }
  }
  ~PageServer() {
    if (proc_.pid() > 0) proc_.kill();
  }
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }

 private:
  TempDir log_;
  Subprocess proc_;
  uint16_t port_ = 0;
  bool ready_ = false;
};

// One request as the proxy saw it go through.
struct Request {
  int conn = 0;
  std::string method, route, range, closedBy;
  int status = 0;
  long long length = -1, got = 0, ms = 0;
  bool complete = false;

  // The first byte a "bytes=N-..." range asks for; -1 without one.
  long long rangeStart() const {
    if (range.rfind("bytes=", 0) != 0) return -1;
    try {
      return std::stoll(range.substr(6));
    } catch (...) {
      return -1;
    }
  }
  std::string describe() const {
    std::string r = "#" + std::to_string(conn) + " " + method + " " + route.substr(0, route.find('?'));
    if (!range.empty()) r += " Range: " + range;
    r += " -> " + std::to_string(status);
    if (length >= 0) r += ", " + std::to_string(got) + "/" + std::to_string(length) + " bytes";
    if (!complete) r += closedBy.empty() ? ", cut" : ", hung up by the " + closedBy;
    return r + " (" + std::to_string(ms) + " ms)";
  }
};

// The engine's port behind tests/browser/logproxy.mjs: hand the client
// base() instead of the engine's own base URL.
class LogProxy {
 public:
  LogProxy(int enginePort, const std::string& engineBase) {
    SpawnOptions so;
    so.stdinMode = "pipe";
    so.pipeStdout = true;
    so.stderrFile = dir_.path() + "/proxy.err";
    proc_ = Subprocess({"node", browserDir() + "/logproxy.mjs", "--target-port=" + std::to_string(enginePort),
                        "--log=" + logPath()},
                       so);
    if (auto line = proc_.readStdoutLine(20s)) {
      port_ = std::atoi(line->c_str());
      // Same token, the proxy's port.
      auto path = engineBase.find('/', std::string("http://").size());
      base_ = "http://127.0.0.1:" + std::to_string(port_) + engineBase.substr(path);
    }
  }
  ~LogProxy() { stop(); }
  bool ready() const { return port_ > 0; }
  const std::string& base() const { return base_; }
  std::string logPath() const { return dir_.path() + "/requests.jsonl"; }
  // Ends the proxy (it closes what it still holds); the log stays readable.
  void stop() {
    if (proc_.pid() <= 0 || stopped_) return;
    stopped_ = true;
    proc_.closeStdin();
    if (!proc_.wait(10s)) proc_.kill();
  }
  // Every request logged so far, in the order their replies ended.
  std::vector<Request> requests() const {
    std::vector<Request> out;
    std::ifstream in(logPath());
    std::string line;
    for (int i = 0; i < 100000 && std::getline(in, line); ++i) {
      if (line.empty()) continue;
      boost::property_tree::ptree p;
      try {
        std::istringstream s(line);
        boost::property_tree::read_json(s, p);
      } catch (const std::exception&) {
        continue;
      }
      Request r;
      r.conn = p.get<int>("conn", 0);
      r.method = p.get<std::string>("method", "");
      r.route = p.get<std::string>("route", "");
      r.range = p.get<std::string>("range", "");
      r.closedBy = p.get<std::string>("closedBy", "");
      r.status = p.get<int>("status", 0);
      r.length = p.get<long long>("length", -1);
      r.got = p.get<long long>("got", 0);
      r.ms = p.get<long long>("ms", 0);
      r.complete = p.get<std::string>("complete", "") == "true";
      out.push_back(r);
    }
    return out;
  }

 private:
  TempDir dir_;
  Subprocess proc_;
  int port_ = 0;
  std::string base_;
  bool stopped_ = false;
};

// A summary of a client's requests for the test's output: one line each,
// then the counts.
inline std::string summarize(const std::vector<Request>& rs) {
  std::string out;
  int stream = 0, status = 0, cut = 0, maxConn = 0;
  for (const auto& r : rs) {
    out += "  " + r.describe() + "\n";
    if (r.route.rfind("stream", 0) == 0) ++stream;
    if (r.route.rfind("status", 0) == 0) ++status;
    if (!r.complete) ++cut;
    maxConn = std::max(maxConn, r.conn);
  }
  return out + "  " + std::to_string(rs.size()) + " requests (" + std::to_string(stream) + " stream, " +
         std::to_string(status) + " status) on " + std::to_string(maxConn) + " connections; " +
         std::to_string(cut) + " replies not read to their end\n";
}

// Sockets in this network namespace whose local port is `port`, in the
// states that hold a connection on the engine's side (established, or closed
// by the client and not yet by the engine).
inline int openConnections(pid_t pid, int port) {
  int n = 0;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // header
    for (int i = 0; i < 100000 && std::getline(in, line); ++i) {
      std::istringstream s(line);
      std::string sl, local, remote, state;
      s >> sl >> local >> remote >> state;
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      if (state == "01" || state == "08") ++n;  // ESTABLISHED, CLOSE_WAIT
    }
  }
  return n;
}

// Descriptors and threads of the engine at a quiet moment.
struct Footprint {
  int fds = -1, threads = -1;
  std::string threadNames;
  static Footprint of(pid_t pid) {
    return {fault::procEntries(pid, "fd"), fault::procEntries(pid, "task"), fault::threadNames(pid)};
  }
};

struct Settled {
  Footprint now;
  int connections = -1;
  bool ok = false;
};

// Waits (bounded) until the engine holds no connection on its HTTP port and
// has at most maxFds descriptors and maxThreads threads.
inline Settled waitSettled(pid_t pid, int port, int maxFds, int maxThreads, std::chrono::milliseconds bound = 30s) {
  Settled s;
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (int i = 0; i < 1000; ++i) {
    s.now = Footprint::of(pid);
    s.connections = openConnections(pid, port);
    s.ok = s.connections == 0 && s.now.fds <= maxFds && s.now.threads <= maxThreads;
    if (s.ok || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(200ms);
  }
  return s;
}

}  // namespace vtest::clients
