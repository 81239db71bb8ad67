// The benchmarks' network emulator (bench/netem): its relays must carry a real
// client's download intact through delay, jitter and loss, on uTP and TCP; a
// relay told to stop answering must go silent on old and new traffic until
// reset; its tracker must hand out the relays.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_status.hpp>

#include "bench/netem/netem.hpp"
#include "tests/support/media.hpp"
#include "tests/support/swarm.hpp"
#include "tests/support/swarm_ltseed.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in addr(const std::string& ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

// What arrives on fd within `wait`, up to `max` bytes; "" when nothing came.
std::string receive(int fd, std::chrono::milliseconds wait, std::size_t max = 100) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return "";
  std::string buf(max, '\0');
  ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  return n > 0 ? buf.substr(0, static_cast<std::size_t>(n)) : "";
}

// Echoes TCP and UDP on ip:port (same port number), for a bounded time.
class Echo {
 public:
  explicit Echo(const std::string& ip) {
    port_ = vtest::freePort(ip, true);
    auto sa = addr(ip, port_);
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(tcp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(tcp_, 8) != 0 ||
        ::bind(udp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      throw std::runtime_error("echo: cannot bind");
    thread_ = std::thread([this] { loop(); });
  }
  ~Echo() {
    stop_ = true;
    thread_.join();
    for (int c : conns_) ::close(c);
    ::close(tcp_);
    ::close(udp_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void loop() {
    auto end = std::chrono::steady_clock::now() + 60s;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      std::vector<pollfd> ps = {{tcp_, POLLIN, 0}, {udp_, POLLIN, 0}};
      for (int c : conns_) ps.push_back({c, POLLIN, 0});
      if (::poll(ps.data(), ps.size(), 50) <= 0) continue;
      if (ps[0].revents & POLLIN) conns_.push_back(::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC));
      char buf[2048];
      if (ps[1].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) ::sendto(udp_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
      for (std::size_t i = 2; i < ps.size(); ++i) {
        if (!(ps[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = ::recv(ps[i].fd, buf, sizeof buf, 0);
        if (n > 0) ::send(ps[i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
    }
  }
  int tcp_ = -1, udp_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> conns_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int connectTcp(const std::string& ip, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto sa = addr(ip, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connectUdp(const std::string& ip, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto sa = addr(ip, port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}

std::string echoed(int fd, const std::string& msg, std::chrono::milliseconds wait = 5s) {
  ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
  return receive(fd, wait);
}

}  // namespace

// A libtorrent leecher downloads from a libtorrent seeder that it knows only
// through the emulator's tracker, across a relay with delay, jitter and loss:
// over uTP (where the loss bites) and over TCP.
TEST(Netem, RelayCarriesADownloadIntactOverUtpAndTcp) {
  struct Case {
    const char* name;
    bool utp;
  };
  for (const Case c : {Case{"utp", true}, Case{"tcp", false}}) {
    SCOPED_TRACE(c.name);
    vtest::TempDir scratchDir(std::string("netem-") + c.name);
    const std::string scratch = scratchDir.path();
    auto t = vtest::ltseed::makeTorrent(scratch + "/data", "clip.bin", {{"", 3 << 20}}, 64 << 10, 5);
    vtest::ltseed::LtSeeder seeder(t, {.ip = "127.0.0.2"}, scratch);
    netem::Network net;
    auto& relay = net.addRelay("127.0.1.2", 0, "127.0.0.2", static_cast<std::uint16_t>(seeder.port()),
                               {.delayMs = 15, .jitterMs = 3, .loss = 0.02, .downRate = 4 << 20});
    auto& tracker = net.addTracker("127.0.0.1");
    tracker.setPeers({relay.endpoint()});

    vtest::ltseed::LtSeeder leecher(t, {.ip = "127.0.0.3", .seed = false}, scratch);
    lt::settings_pack only;
    only.set_bool(lt::settings_pack::enable_outgoing_utp, c.utp);
    only.set_bool(lt::settings_pack::enable_outgoing_tcp, !c.utp);
    // On a starved machine (a sanitizer build beside another test) a
    // libtorrent-to-libtorrent uTP connection can wedge: the leecher's end
    // stops passing data on and stops acknowledging the seeder's resends,
    // the seeder's end times out and closes, and the leecher's end waits
    // for peer_timeout (120 s) while the relay carries nothing either way.
    // The engine lets such a peer go after 5 s of silence; this plain
    // session is told to drop it after 5 s and dial again, so that what is
    // tested stays the relay's carriage.
    only.set_int(lt::settings_pack::peer_timeout, 5);
    leecher.session().apply_settings(only);
    leecher.addTracker(tracker.announceUrl());
    bool done = false;
    for (int i = 0; i < 1200 && !done; ++i) {
      std::this_thread::sleep_for(50ms);
      done = leecher.handle().status().is_seeding;
    }
    ASSERT_TRUE(done) << "the download through the relay did not finish in 60 s";
    EXPECT_EQ(vtest::sha256File(scratch + "/leech-127.0.0.3/clip.bin"),
              vtest::sha256File(scratch + "/data/clip.bin"));
    // The relay counts a TCP chunk once its write completes, and a starved
    // relay thread can get to that after the leecher has read the chunk and
    // finished: give the count a moment to catch up.
    auto st = relay.stats();
    for (int i = 0; i < 100 && st.downBytes < (3u << 20); ++i) {
      std::this_thread::sleep_for(50ms);
      st = relay.stats();
    }
    EXPECT_GE(st.downBytes, 3u << 20);
    EXPECT_GE(tracker.announces(), 1u);
    if (c.utp) {
      EXPECT_GE(st.udpFlows, 1u);
      EXPECT_GT(st.udpLost, 0u) << "2 % of the datagrams of a 3 MiB download should have been dropped";
    } else {
      EXPECT_GE(st.tcpConnections, 1u);
    }
  }
}

// Told to stop answering, a relay drops what both sides send on connections
// and flows already open and on new ones; reset() closes them all and it
// answers again.
TEST(Netem, StoppedRelayIsSilentUntilReset) {
  Echo echo("127.0.0.2");
  netem::Network net;
  auto& relay = net.addRelay("127.0.1.2", 0, "127.0.0.2", echo.port(), {.delayMs = 5});
  Fd tcp(connectTcp("127.0.1.2", echo.port())), udp(connectUdp("127.0.1.2", echo.port()));
  ASSERT_GE(tcp.fd, 0);
  EXPECT_EQ(echoed(tcp.fd, "tcp before"), "tcp before");
  EXPECT_EQ(echoed(udp.fd, "udp before"), "udp before");

  relay.stopAnsweringAt(netem::Clock::now());
  EXPECT_EQ(echoed(tcp.fd, "tcp after", 1s), "") << "an open connection still answered";
  EXPECT_EQ(echoed(udp.fd, "udp after", 1s), "") << "an open flow still answered";
  Fd late(connectTcp("127.0.1.2", echo.port()));
  ASSERT_GE(late.fd, 0) << "connections are still accepted, then left silent";
  EXPECT_EQ(echoed(late.fd, "new connection", 1s), "");
  EXPECT_GT(relay.stats().silencedBytes, 0u);

  relay.reset();
  char c;
  pollfd p{tcp.fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1) << "reset left an old connection open";
  EXPECT_LE(::recv(tcp.fd, &c, 1, 0), 0);
  Fd again(connectTcp("127.0.1.2", echo.port()));
  ASSERT_GE(again.fd, 0);
  EXPECT_EQ(echoed(again.fd, "tcp again"), "tcp again");
  EXPECT_EQ(echoed(udp.fd, "udp again"), "udp again");
}

// Every announce, whatever its torrent, gets the relays in compact form;
// other paths get 404.
TEST(Netem, TrackerHandsOutTheRelays) {
  netem::Network net;
  auto& tracker = net.addTracker("127.0.0.1");
  tracker.setPeers({"127.0.1.2:6881", "127.0.1.3:51413"});
  auto url = tracker.announceUrl();
  auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  auto body = vtest::httpGet("127.0.0.1", port, "/announce?info_hash=%01%02&peer_id=x&port=1&compact=1");
  ASSERT_TRUE(body.has_value());
  std::string peers = std::string("\x7f\x00\x01\x02\x1a\xe1", 6) + std::string("\x7f\x00\x01\x03\xc8\xd5", 6);
  EXPECT_NE(body->find("5:peers12:" + peers + "e"), std::string::npos) << *body;
  EXPECT_EQ(tracker.announces(), 1u);
  EXPECT_FALSE(vtest::httpGet("127.0.0.1", port, "/other").has_value());
}
