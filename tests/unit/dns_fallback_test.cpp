// The fallback resolver: getaddrinfo calls go to the in-process DNS client only
// once it is installed, and its name-server connections are dialled from our
// own list, in order. Only loopback servers run by the test are dialled.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/vornex/dns_fallback.hpp"

namespace {

using namespace std::chrono_literals;

int bindSocket(const char* ip, int type, uint16_t port = 0) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A port on ip where nothing listens over TCP, so a connection is refused.
uint16_t refusingPort(const char* ip) {
  int fd = bindSocket(ip, SOCK_STREAM);
  uint16_t p = portOf(fd);
  ::close(fd);
  return p;
}

// A tiny authoritative server: A records from a table, an empty answer for
// other types of known names, NXDOMAIN for the rest. Names starting "tc."
// are answered over UDP with the truncation bit and no records, which makes a
// client ask again over TCP.
class FakeDns {
 public:
  FakeDns(const char* ip, bool udp, bool tcp, std::map<std::string, std::string> records)
      : records_(std::move(records)) {
    if (udp) udp_ = bindSocket(ip, SOCK_DGRAM);
    if (tcp) {
      tcp_ = bindSocket(ip, SOCK_STREAM, udp ? portOf(udp_) : 0);
      if (tcp_ >= 0) ::listen(tcp_, 8);
    }
    port_ = portOf(udp_ >= 0 ? udp_ : tcp_);
    ip_ = ip;
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeDns() {
    stop_ = true;
    thread_.join();
    if (udp_ >= 0) ::close(udp_);
    if (tcp_ >= 0) ::close(tcp_);
  }
  bool ok() const { return (udp_ >= 0 || tcp_ >= 0) && port_ != 0; }
  std::string address() const { return ip_ + ":" + std::to_string(port_); }
  uint16_t port() const { return port_; }
  std::vector<std::string> queries() {
    std::lock_guard lk(mu_);
    return queries_;
  }

 private:
  std::map<std::string, std::string> records_;
  int udp_ = -1, tcp_ = -1;
  uint16_t port_ = 0;
  std::string ip_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> queries_;  // "udp name type" / "tcp name type"

  std::string answer(const std::string& q, bool overUdp) {
    if (q.size() < 12 + 5) return {};
    std::size_t i = 12;
    std::string name;
    while (i < q.size() && q[i] != 0) {
      std::size_t n = static_cast<unsigned char>(q[i]);
      if (i + 1 + n > q.size()) return {};
      if (!name.empty()) name += '.';
      name.append(q, i + 1, n);
      i += 1 + n;
    }
    if (i + 5 > q.size()) return {};
    unsigned type = (static_cast<unsigned char>(q[i + 1]) << 8) | static_cast<unsigned char>(q[i + 2]);
    std::size_t qend = i + 5;
    {
      std::lock_guard lk(mu_);
      queries_.push_back(std::string(overUdp ? "udp " : "tcp ") + name + " " + std::to_string(type));
    }
    std::string r = q.substr(0, qend);
    auto it = records_.find(name);
    bool truncate = overUdp && name.rfind("tc.", 0) == 0;
    unsigned flags = 0x8180 | (it == records_.end() ? 3 : 0) | (truncate ? 0x0200 : 0);
    r[2] = static_cast<char>(flags >> 8);
    r[3] = static_cast<char>(flags & 0xFF);
    r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;  // answer, authority, additional counts
    if (it != records_.end() && type == 1 && !truncate) {
      r[7] = 1;
      in_addr a{};
      inet_pton(AF_INET, it->second.c_str(), &a);
      const char rr[] = {'\xc0', '\x0c', 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      r.append(rr, sizeof rr);
      r.append(reinterpret_cast<const char*>(&a), 4);
    }
    return r;
  }

  void serveTcp(int c) {
    for (int round = 0; round < 16; ++round) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      unsigned char len[2];
      if (::recv(c, len, 2, MSG_WAITALL) != 2) return;
      std::string q((len[0] << 8) | len[1], '\0');
      if (!q.empty() && ::recv(c, q.data(), q.size(), MSG_WAITALL) != static_cast<ssize_t>(q.size())) return;
      std::string r = answer(q, false);
      std::string out{static_cast<char>(r.size() >> 8), static_cast<char>(r.size() & 0xFF)};
      out += r;
      if (::send(c, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return;
    }
  }

  void loop() {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      pollfd fds[2];
      int n = 0;
      if (udp_ >= 0) fds[n++] = pollfd{udp_, POLLIN, 0};
      if (tcp_ >= 0) fds[n++] = pollfd{tcp_, POLLIN, 0};
      if (::poll(fds, n, 50) <= 0) continue;
      for (int k = 0; k < n; ++k) {
        if (!(fds[k].revents & POLLIN)) continue;
        if (fds[k].fd == udp_) {
          char buf[512];
          sockaddr_storage from{};
          socklen_t flen = sizeof from;
          ssize_t got = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
          if (got <= 0) continue;
          std::string r = answer(std::string(buf, got), true);
          if (!r.empty()) ::sendto(udp_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
        } else {
          int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) continue;
          serveTcp(c);
          ::close(c);
        }
      }
    }
  }
};

std::string firstIPv4(const addrinfo* ai) {
  for (; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    return buf;
  }
  return "";
}

class FallbackResolver : public ::testing::Test {
 protected:
  void SetUp() override {
    vornex::setDialTrace([this](const vornex::DialAttempt& a) {
      std::lock_guard lk(mu_);
      attempts_.push_back(a);
    });
  }
  void TearDown() override {
    vornex::uninstallFallbackResolver();
    vornex::setDialTrace(nullptr);
  }
  std::vector<vornex::DialAttempt> attempts() {
    std::lock_guard lk(mu_);
    return attempts_;
  }
  std::mutex mu_;
  std::vector<vornex::DialAttempt> attempts_;
};

// Shared libraries (the BitTorrent library resolves through Asio, which calls
// getaddrinfo) bind to the first definition in the global lookup scope; that
// must be ours, not the C library's.
TEST_F(FallbackResolver, ExecutableExportsTheInterposedGetaddrinfo) {
  void* global = dlsym(RTLD_DEFAULT, "getaddrinfo");
  void* next = dlsym(RTLD_NEXT, "getaddrinfo");
  ASSERT_NE(global, nullptr);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(global, reinterpret_cast<void*>(&::getaddrinfo));
  EXPECT_NE(global, next);
}

TEST_F(FallbackResolver, NotInstalledGoesToTheCLibrary) {
  FakeDns dns("127.0.0.3", true, true, {{"plain.vornex.test", "10.1.2.3"}});
  ASSERT_TRUE(dns.ok());
  ASSERT_FALSE(vornex::fallbackResolverInstalled());
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  ASSERT_EQ(getaddrinfo("127.0.0.1", "80", &hints, &res), 0);
  EXPECT_EQ(firstIPv4(res), "127.0.0.1");
  freeaddrinfo(res);
  // A name with numeric-only lookups is refused without asking anyone.
  hints.ai_flags = AI_NUMERICHOST;
  res = nullptr;
  EXPECT_NE(getaddrinfo("plain.vornex.test", "80", &hints, &res), 0);
  EXPECT_TRUE(attempts().empty());
  EXPECT_TRUE(dns.queries().empty());
}

TEST_F(FallbackResolver, ResolvesThroughTheFirstServerThatOpens) {
  FakeDns dns("127.0.0.3", true, false, {{"plain.vornex.test", "10.1.2.3"}});
  ASSERT_TRUE(dns.ok());
  vornex::installFallbackResolver({dns.address()});
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  ASSERT_EQ(getaddrinfo("plain.vornex.test", "6881", &hints, &res), 0);
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(firstIPv4(res), "10.1.2.3");
  EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_port), 6881);
  EXPECT_EQ(res->ai_socktype, SOCK_STREAM);
  freeaddrinfo(res);  // the C library's: our entries must be compatible with it

  res = nullptr;
  EXPECT_EQ(getaddrinfo("missing.vornex.test", "80", &hints, &res), EAI_NONAME);

  auto q = dns.queries();
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q.front(), "udp plain.vornex.test 1");
  for (const auto& a : attempts()) {
    EXPECT_EQ(a.sockType, SOCK_DGRAM);
    EXPECT_EQ(a.server, dns.address());
    EXPECT_EQ(a.error, 0);
  }
}

// UDP opens without an answer, so the first server is taken for datagrams; a
// truncated answer sends the client to TCP, where a refusing server is
// skipped for the next one on the list.
TEST_F(FallbackResolver, StreamDialSkipsARefusingServerInOrder) {
  FakeDns udpOnly("127.0.0.3", true, false, {{"tc.vornex.test", "10.9.8.7"}});
  FakeDns tcp("127.0.0.4", false, true, {{"tc.vornex.test", "10.9.8.7"}});
  ASSERT_TRUE(udpOnly.ok());
  ASSERT_TRUE(tcp.ok());
  const std::string refused = "127.0.0.2:" + std::to_string(refusingPort("127.0.0.2"));
  vornex::installFallbackResolver({udpOnly.address(), refused, tcp.address()});
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  ASSERT_EQ(getaddrinfo("tc.vornex.test", nullptr, &hints, &res), 0);
  EXPECT_EQ(firstIPv4(res), "10.9.8.7");
  freeaddrinfo(res);

  auto a = attempts();
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].sockType, SOCK_DGRAM);
  EXPECT_EQ(a[0].server, udpOnly.address());
  EXPECT_EQ(a[0].error, 0);
  // No TCP listener on the UDP-only server: refused, then the refusing one, then the live one.
  for (int i = 1; i < 4; ++i) EXPECT_EQ(a[i].sockType, SOCK_STREAM);
  EXPECT_EQ(a[1].server, udpOnly.address());
  EXPECT_EQ(a[1].error, ECONNREFUSED);
  EXPECT_EQ(a[2].server, refused);
  EXPECT_EQ(a[2].error, ECONNREFUSED);
  EXPECT_EQ(a[3].server, tcp.address());
  EXPECT_EQ(a[3].error, 0);
  auto tq = tcp.queries();
  ASSERT_EQ(tq.size(), 1u);
  EXPECT_EQ(tq[0], "tcp tc.vornex.test 1");
}

TEST_F(FallbackResolver, AllFailingGivesTheLastError) {
  const std::string refused = "127.0.0.2:" + std::to_string(refusingPort("127.0.0.2"));
  int fd = vornex::fallbackDial({refused, "not-an-address"}, SOCK_STREAM);
  EXPECT_EQ(fd, -EINVAL);
  fd = vornex::fallbackDial({"not-an-address", refused}, SOCK_STREAM);
  EXPECT_EQ(fd, -ECONNREFUSED);
  auto a = attempts();
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].server, refused);
  EXPECT_EQ(a[1].server, "not-an-address");

  // A lookup whose every stream dial fails ends with a resolver error.
  FakeDns tcOnly("127.0.0.3", true, false, {{"tc.vornex.test", "10.9.8.7"}});
  ASSERT_TRUE(tcOnly.ok());
  vornex::installFallbackResolver({tcOnly.address(), refused});
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  EXPECT_NE(getaddrinfo("tc.vornex.test", nullptr, &hints, &res), 0);
  EXPECT_EQ(res, nullptr);
}

}  // namespace
