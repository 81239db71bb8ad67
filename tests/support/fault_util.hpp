#pragma once
// Helpers for the fault and hostile-input tests against the built binary
// (which they run as e2e::Engine): counts of a process's descriptors and
// threads, a snapshot of a folder tree, and trackers that answer nonsense.
// Header-only, like e2e_engine.hpp; every wait is bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process_util.hpp"

namespace vtest::fault {

using namespace std::chrono_literals;

// Entries of a /proc/<pid>/ folder such as fd or task; -1 when unreadable.
inline int procEntries(pid_t pid, const std::string& what) {
  std::error_code ec;
  int n = 0;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/" + what, ec);
  if (ec) return -1;
  for (auto& e : it) {
    (void)e;
    if (++n > 1000000) break;
  }
  return n;
}

// The names of a process's threads with their counts ("name*count ..."), for
// messages when a count does not come back.
inline std::string threadNames(pid_t pid) {
  std::map<std::string, int> n;
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return "?";
  int k = 0;
  for (auto& e : it) {
    if (++k > 100000) break;
    std::string name = readFileText(e.path().string() + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    ++n[name];
  }
  std::string out;
  for (auto& [name, c] : n) out += name + "*" + std::to_string(c) + " ";
  return out;
}

// Every path below dir (relative, "/"-separated) with its kind: 'd', 'f', 'l'
// or '?'. Links are listed, never followed. Paths under `skip` (relative to
// dir) are left out, the entry itself included.
inline std::map<std::string, char> tree(const std::string& dir, const std::string& skip = "") {
  namespace fs = std::filesystem;
  std::map<std::string, char> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  for (int n = 0; !ec && it != end && n < 200000; it.increment(ec), ++n) {
    auto rel = fs::path(it->path()).lexically_relative(dir).generic_string();
    if (!skip.empty() && (rel == skip || rel.rfind(skip + "/", 0) == 0)) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    auto st = it->symlink_status();
    out[rel] = fs::is_symlink(st) ? 'l' : fs::is_directory(st) ? 'd' : fs::is_regular_file(st) ? 'f' : '?';
  }
  return out;
}

// Keys of a that b lacks.
inline std::vector<std::string> missingFrom(const std::map<std::string, char>& a, const std::map<std::string, char>& b) {
  std::vector<std::string> out;
  for (auto& [k, v] : a)
    if (!b.count(k)) out.push_back(k);
  return out;
}

// A tracker that is there but talks nonsense: over TCP it reads a little of
// each request and answers junk (an HTTP status line with a body that is no
// bencoding, or bytes that are no HTTP at all, in turn); over UDP it answers
// every datagram with junk of assorted lengths.
class JunkTracker {
 public:
  JunkTracker() {
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(tcp_, 64) != 0)
      throw std::runtime_error("junk tracker: tcp bind");
    socklen_t len = sizeof a;
    ::getsockname(tcp_, reinterpret_cast<sockaddr*>(&a), &len);
    tcpPort_ = ntohs(a.sin_port);
    sockaddr_in u{};
    u.sin_family = AF_INET;
    u.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(udp_, reinterpret_cast<sockaddr*>(&u), sizeof u) != 0) throw std::runtime_error("junk tracker: udp bind");
    len = sizeof u;
    ::getsockname(udp_, reinterpret_cast<sockaddr*>(&u), &len);
    udpPort_ = ntohs(u.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~JunkTracker() {
    stop_ = true;
    thread_.join();
    ::close(tcp_);
    ::close(udp_);
  }
  JunkTracker(const JunkTracker&) = delete;

  std::string httpAnnounce() const { return "http://127.0.0.1:" + std::to_string(tcpPort_) + "/announce"; }
  std::string udpAnnounce() const { return "udp://127.0.0.1:" + std::to_string(udpPort_) + "/announce"; }
  int tcpRequests() const { return tcpHits_; }
  int udpDatagrams() const { return udpHits_; }

 private:
  void run() {
    for (int round = 0; !stop_ && round < 10000000; ++round) {
      pollfd p[2] = {{tcp_, POLLIN, 0}, {udp_, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents & POLLIN) answerTcp();
      if (p[1].revents & POLLIN) answerUdp();
    }
  }
  void answerTcp() {
    int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    ++tcpHits_;
    pollfd p{c, POLLIN, 0};
    char buf[2048];
    if (::poll(&p, 1, 1000) > 0) (void)::recv(c, buf, sizeof buf, MSG_DONTWAIT);
    using namespace std::string_literals;
    static const std::string replies[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: 26\r\n\r\nd8:intervali-5e5:peers3:ab"s,
        "\x01\x02\x03 not http at all \xff\xfe\r\n\r\n"s,
        "HTTP/1.1 200 OK\r\nContent-Length: 999999999\r\n\r\nd5:peersl"s,
        "HTTP/1.1 200 OK\r\n\r\nd5:peers6:\x7f\x00\x00\x01\x00\x00e"s,
    };
    const std::string& r = replies[tcpHits_ % 4];
    (void)::send(c, r.data(), r.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(c);
  }
  void answerUdp() {
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    auto n = ::recvfrom(udp_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    ++udpHits_;
    // Junk of assorted shapes: too short, the right length with a wrong
    // action and transaction id, and long random bytes.
    std::string junk;
    switch (udpHits_ % 3) {
      case 0: junk = std::string("\x00\x01", 2); break;
      case 1: junk = std::string("\x00\x00\x00\x03\xde\xad\xbe\xef", 8) + "nonsense"; break;
      default:
        for (int i = 0; i < 700; ++i) junk += static_cast<char>((i * 131 + udpHits_) & 0xff);
    }
    (void)::sendto(udp_, junk.data(), junk.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), len);
  }

  int tcp_ = -1, udp_ = -1;
  int tcpPort_ = 0, udpPort_ = 0;
  std::atomic<int> tcpHits_{0}, udpHits_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vtest::fault
