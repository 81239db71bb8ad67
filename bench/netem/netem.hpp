#pragma once
// A userspace stand-in for the kernel's netem qdisc (not available here): a
// relay in front of each BitTorrent peer that adds a one-way delay with jitter,
// drops a share of UDP datagrams and caps the rate, and a minimal HTTP tracker
// that hands out the relays' addresses instead of the peers' own.
//
//   netem::Network net;                                   // one Asio thread
//   auto& r = net.addRelay("127.0.1.2", 6881, "127.0.0.2", 6881,
//                          {.delayMs = 50, .jitterMs = 5, .loss = 0.01, .downRate = 1 << 20});
//   auto& tr = net.addTracker("127.0.0.1");
//   tr.setPeers({r.endpoint()});                          // compact "peers" of every announce
//
// A relay listens on TCP and UDP on the same address and port (a BitTorrent
// client dials uTP and TCP on one port) and forwards to its upstream peer from
// its own address, so the peer sees one IP per relay.
//
// What it models, per relay and direction ("down" is upstream peer -> client):
// - a link of `rate` bytes/s shared by every TCP connection and UDP flow of the
//   relay, then a propagation delay of delayMs +- jitterMs (uniform);
// - TCP: a byte stream is never reordered (a chunk is delivered no earlier than
//   the one before it), nothing is lost (the kernel's TCP already hides loss;
//   what a lossy path costs TCP is not modelled), and the relay stops reading
//   from the sender while a bandwidth-delay product plus 250 ms of the rate is
//   queued, so the sender feels back-pressure as from a bottleneck queue;
// - UDP: each datagram is dropped with probability `loss`, else delayed, never
//   before the flow's previous one (uTP would take reordering for loss, and
//   real paths reorder little), and dropped when the link's queue exceeds
//   250 ms of its rate (tail drop; above the 100 ms uTP aims for);
// - "stop answering": from a given time on, everything received is dropped
//   and nothing is sent, on old and new connections alike (new TCP connections
//   are still accepted, by the kernel, and then left silent), until reset().
#include <utility>  // before Asio: Boost 1.74 uses std::exchange without it

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace netem {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

struct LinkParams {
  double delayMs = 0;   // one-way, each direction
  double jitterMs = 0;  // uniform in [-jitter, +jitter], never below 0 in total
  double loss = 0;      // share of UDP datagrams dropped, each direction
  double downRate = 0;  // bytes/s from the upstream peer to the client; 0 = no cap
  double upRate = 0;    // bytes/s from the client to the upstream peer; 0 = no cap
};

struct RelayStats {
  std::uint64_t tcpConnections = 0;
  std::uint64_t udpFlows = 0;
  std::uint64_t downBytes = 0, upBytes = 0;        // delivered, TCP and UDP payload
  std::uint64_t udpLost = 0, udpQueueDrops = 0;     // datagrams dropped by `loss` / a full queue
  std::uint64_t silencedBytes = 0;                  // dropped while not answering
};

class Relay;

// The Asio thread that runs every relay and tracker of one emulated network.
// Public methods of Relay and Tracker may be called from any thread: they hand
// the work to this one and wait for it.
class Network {
 public:
  Network();
  ~Network();  // closes everything, joins the thread
  Network(const Network&) = delete;

  // upPort 0 is refused; port 0 listens on upPort.
  Relay& addRelay(const std::string& ip, std::uint16_t port, const std::string& upIp, std::uint16_t upPort,
                  const LinkParams& params);
  class Tracker& addTracker(const std::string& ip, std::uint16_t port = 0);
  asio::io_context& io() { return io_; }
  // Runs f on the network's thread and waits for it (bounded: 10 s).
  void call(const std::function<void()>& f);

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::unique_ptr<Relay>> relays_;
  std::vector<std::unique_ptr<class Tracker>> trackers_;
  std::thread thread_;
};

class Relay {
 public:
  Relay(Network& net, const std::string& ip, std::uint16_t port, const std::string& upIp, std::uint16_t upPort,
        const LinkParams& params);
  ~Relay();
  Relay(const Relay&) = delete;

  std::string ip() const { return ip_; }
  std::uint16_t port() const { return port_; }
  std::string endpoint() const { return ip_ + ":" + std::to_string(port_); }
  // New parameters apply to what arrives from now on.
  void setParams(const LinkParams& p);
  LinkParams params();
  // Stops answering at `at` (a time point in the past: at once).
  void stopAnsweringAt(Clock::time_point at);
  // Closes every connection and flow and answers again (a fresh network for
  // the next client).
  void reset();
  // The address the relay's own connections to its peer come from (its
  // listening address until set). Seeders remember peers by address:
  // transmission refuses an address for a torrent once a client there has
  // finished it, so each run of a bench comes from an address of its own.
  void setUpstreamSource(const std::string& ip);
  RelayStats stats();

  // Internals shared with the connection objects (network thread only).
  struct Link {
    double rate = 0;
    Clock::time_point free{};
    // When a chunk of `bytes` arriving now has left the bottleneck.
    Clock::time_point depart(std::size_t bytes, Clock::time_point now);
    // Seconds of queue already waiting at the bottleneck.
    double backlog(Clock::time_point now) const;
  };
  struct State;

 private:
  friend class Network;
  void acceptNext();
  void receiveFromClient();
  Network& net_;
  std::string ip_;
  std::uint16_t port_;
  std::shared_ptr<State> st_;
};

class Tracker {
 public:
  Tracker(Network& net, const std::string& ip, std::uint16_t port);
  ~Tracker();
  // http://IP:PORT/announce
  std::string announceUrl() const;
  // The peers every announce gets, "a.b.c.d:port" each (IPv4 only).
  void setPeers(const std::vector<std::string>& peers);
  std::uint64_t announces();

  struct State;

 private:
  friend class Network;
  void acceptNext();
  Network& net_;
  std::string ip_;
  std::uint16_t port_ = 0;
  std::shared_ptr<State> st_;
};

// "a.b.c.d:port" -> 6 bytes of compact peer form; throws on a bad address.
std::string compactPeer(const std::string& hostPort);

}  // namespace netem
