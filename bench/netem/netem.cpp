/*
 * Emulates slow, lossy network paths inside one process: relays forward TCP streams and UDP
 * datagrams to an upstream address, and a small HTTP tracker hands out a fixed peer list. Data
 * read on one side gets a departure time from the direction's rate, then a random delay, and waits
 * in a queue until a timer sends it on. A relay's TCP sessions and UDP flows share one link per
 * direction, so they compete for the same rate. One thread runs all the handlers, and other
 * threads reach relay and tracker state through Network::call, so there are no locks. Network's
 * destructor must close everything and join that thread before it frees relays and trackers,
 * because handlers hold plain pointers to them.
 */
#include "bench/netem/netem.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <stdexcept>

namespace netem {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kChunk = 16 << 10;      // one read of a TCP stream
constexpr std::size_t kUncappedQueue = 4 << 20;  // queued per TCP direction when no rate caps it
constexpr std::size_t kMaxFlows = 256;         // UDP client addresses per relay
// The bottleneck's queue, in seconds of its rate: above the 100 ms of delay
// that uTP (LEDBAT) aims to add, so that uTP backs off on delay before loss.
constexpr double kBufferSeconds = 0.25;
// The kernel's receive buffer of a capped relay's upstream socket.
constexpr double kSocketBufferSeconds = 0.05;
// This floor applies below about 1.3 MB/s: 65536 / 0.05 = 1,310,720 bytes a second.
constexpr double kMinSocketBuffer = 64 << 10;

Clock::duration fromSeconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

// ---- link model ------------------------------------------------------------------

Clock::time_point Relay::Link::depart(std::size_t bytes, Clock::time_point now) {
  // A rate of zero or less means no cap: data departs at once and leaves no backlog.
  if (rate <= 0) return now;
  // An idle link starts from now, so unused time earns no credit. At 1,000,000 bytes/s, two
  // 16384-byte chunks arriving together depart after 16.384 ms and 32.768 ms.
  free = std::max(free, now) + fromSeconds(static_cast<double>(bytes) / rate);
  return free;
}

// Seconds of data still waiting at the bottleneck. It falls by itself as time passes, since it is
// derived from the time the link becomes free.
double Relay::Link::backlog(Clock::time_point now) const {
  return free > now ? std::chrono::duration<double>(free - now).count() : 0;
}

// ---- relay state -------------------------------------------------------------------

struct TcpSession;
struct UdpFlow;

// Shared by the relay, its sessions, its flows and pending accept and receive handlers, so it can
// outlive the Relay object. Flows point back here, a cycle that closeAll breaks by clearing the
// map.
struct Relay::State {
  explicit State(asio::io_context& io) : io(io), acceptor(io), udpSock(io), udpTimer(io), retryTimer(io) {}
  asio::io_context& io;
  tcp::acceptor acceptor;
  udp::socket udpSock;
  asio::steady_timer udpTimer, retryTimer;
  // upSource is the local address for upstream sockets, read when each one is opened.
  asio::ip::address bindAddr, upSource;
  tcp::endpoint upTcp;
  udp::endpoint upUdp;
  LinkParams p;
  Link down, up;
  std::mt19937_64 rng{std::random_device{}()};
  // The maximum means the relay never goes silent.
  Clock::time_point silentAt = Clock::time_point::max();
  RelayStats stats;
  bool closed = false;
  // Weak, because a session lives through its own pending handlers and should vanish once they are
  // done.
  std::vector<std::weak_ptr<TcpSession>> sessions;
  std::map<udp::endpoint, std::shared_ptr<UdpFlow>> flows;
  struct Datagram {
    std::vector<char> data;
    bool down = false;
    std::weak_ptr<UdpFlow> flow;
  };
  // Keyed by delivery time. Equal keys keep their insertion order, which keeps a flow in order
  // when two of its datagrams are due at the same instant.
  std::multimap<Clock::time_point, Datagram> udpQueue;
  // The time udpTimer is set for, or the maximum when no wait is pending.
  Clock::time_point udpArmed = Clock::time_point::max();
  std::array<char, 65536> udpBuf{};
  udp::endpoint udpSender;

  bool silent(Clock::time_point now) const { return now >= silentAt; }
  // Drawn evenly from delayMs plus or minus jitterMs and cut off at zero: 20 ms with 30 ms of
  // jitter draws from -10 to 50, and negative draws become 0.
  Clock::duration delay() {
    double ms = p.delayMs;
    if (p.jitterMs > 0) ms += std::uniform_real_distribution<double>(-p.jitterMs, p.jitterMs)(rng);
    return fromSeconds(std::max(0.0, ms) / 1000);
  }
  // loss is a fraction, so 0.02 drops about one in fifty. Just datagrams are put to this test; TCP
  // data is delayed but not lost here.
  bool lose() { return p.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < p.loss; }
  // Bytes a TCP direction may hold: what is in flight on the path plus the
  // bottleneck's queue.
  std::size_t queueLimit(bool isDown) const {
    double rate = isDown ? p.downRate : p.upRate;
    if (rate <= 0) return kUncappedQueue;
    // At 1,000,000 bytes/s with 50 ms of delay and 10 ms of jitter this is 1,000,000 * (0.05 +
    // 0.01 + 0.25) = 310,000 bytes.
    double bytes = rate * (p.delayMs / 1000 + p.jitterMs / 1000 + kBufferSeconds);
    // Two chunks at least, so that a very low rate still leaves room to read.
    return std::max<std::size_t>(2 * kChunk, static_cast<std::size_t>(bytes));
  }

  void enqueueDatagram(bool isDown, const char* data, std::size_t n, const std::shared_ptr<UdpFlow>& flow);
  void armUdp();
  void sendDue();
  void closeAll();
};

// One TCP connection through the relay: a delay queue per direction.
struct TcpSession : std::enable_shared_from_this<TcpSession> {
  // One direction of the session. The socket pointers refer to the session's own members, so a
  // handler that uses a Pipe must also hold the session.
  struct Pipe {
    tcp::socket* from;
    tcp::socket* to;
    bool down;
    struct Chunk {
      std::vector<char> data;
      Clock::time_point at;
    };
    std::deque<Chunk> q;
    // Bytes in q, including the front chunk while it is being written.
    std::size_t queued = 0;
    Clock::time_point lastAt{};
    // At most one read and one wait or write are outstanding per direction; these flags enforce
    // that.
    bool reading = false, writing = false, waiting = false, eof = false, shutdownSent = false;
    asio::steady_timer timer;
    Pipe(tcp::socket* f, tcp::socket* t, bool d, asio::io_context& io) : from(f), to(t), down(d), timer(io) {}
  };

  TcpSession(std::shared_ptr<Relay::State> st, tcp::socket client)
      : st(std::move(st)),
        client(std::move(client)),
        upstream(this->st->io),
        downPipe(&upstream, &this->client, true, this->st->io),
        upPipe(&this->client, &upstream, false, this->st->io) {}

  // Declared first because the sockets and pipes below are initialised from st->io.
  std::shared_ptr<Relay::State> st;
  tcp::socket client, upstream;
  Pipe downPipe, upPipe;
  bool closed = false;

  void start() {
    boost::system::error_code ec;
    upstream.open(tcp::v4(), ec);
    // Port 0 lets the kernel pick a free source port.
    if (!ec) upstream.bind(tcp::endpoint(st->upSource, 0), ec);
    // The bottleneck's queue is the relay's own, in seconds of its rate.
    // Left to autotuning, the socket's receive buffer on loopback grows to
    // megabytes: a second queue of several seconds ahead of the bottleneck,
    // where a peer's data sits beyond the reach of a cancel. On a real path
    // the sender's buffer follows the path's window instead.
    if (!ec && st->down.rate > 0)
      upstream.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(
                              std::max<double>(kMinSocketBuffer, st->down.rate * kSocketBufferSeconds))),
                          ec);
    // The client was accepted before this, so a failure here looks to it like a connection that
    // opens and then closes.
    if (ec) return close();
    upstream.async_connect(st->upTcp, [self = shared_from_this()](const boost::system::error_code& e) {
      if (e || self->closed) return self->close();
      boost::system::error_code ignore;
      // Without this, Nagle's algorithm would hold back small writes and add delay that the link
      // model knows nothing of.
      self->client.set_option(tcp::no_delay(true), ignore);
      self->upstream.set_option(tcp::no_delay(true), ignore);
      // Reading starts after the upstream connects; until then the client's early data waits in
      // the kernel.
      self->read(self->downPipe);
      self->read(self->upPipe);
    });
  }

  // Keeps reading until the queue is full, then stops; the write handler starts it again. While it
  // is stopped the kernel's buffers fill and TCP flow control slows the sender, so a full queue
  // loses nothing.
  void read(Pipe& p) {
    if (closed || p.reading || p.eof) return;
    std::size_t limit = st->queueLimit(p.down);
    if (p.queued >= limit) return;
    p.reading = true;
    // Never asks for more than the room left: with a limit of 310,000 and 300,000 queued, it reads
    // at most 10,000 bytes.
    auto buf = std::make_shared<std::vector<char>>(std::min(kChunk, limit - p.queued));
    p.from->async_read_some(asio::buffer(*buf), [self = shared_from_this(), &p, buf](
                                                    const boost::system::error_code& e, std::size_t n) {
      p.reading = false;
      if (self->closed) return;
      if (e) {
        // An end of stream closes just this direction, after its queue has drained. Other errors
        // end the whole session.
        if (e != asio::error::eof) return self->close();
        p.eof = true;
        return self->maybeShutdown(p);
      }
      auto now = Clock::now();
      // In silence the data is read and discarded while the connection stays open, so the sender
      // sees a peer that stalls, not one that hangs up.
      if (self->st->silent(now)) {
        self->st->stats.silencedBytes += n;
        return self->read(p);
      }
      buf->resize(n);
      auto& link = p.down ? self->st->down : self->st->up;
      // If one chunk is due at 160 ms and the next draws a short delay that makes it due at 130
      // ms, the second is held until 160 ms.
      auto at = std::max(link.depart(n, now) + self->st->delay(), p.lastAt);  // a stream keeps its order
      p.lastAt = at;
      p.q.push_back({std::move(*buf), at});
      p.queued += n;
      self->schedule(p);
      self->read(p);
    });
  }

  // Waits for the front chunk alone; lastAt ensures that no later chunk is due before it. A time
  // already past fires at once.
  void schedule(Pipe& p) {
    if (closed || p.writing || p.waiting || p.q.empty()) return;
    p.waiting = true;
    p.timer.expires_at(p.q.front().at);
    p.timer.async_wait([self = shared_from_this(), &p](const boost::system::error_code& e) {
      p.waiting = false;
      if (e || self->closed) return;
      // Tested again at delivery, so data still on the path when silence begins is lost too.
      // Emptying the queue makes room, hence the new read.
      if (self->st->silent(Clock::now())) {
        for (auto& c : p.q) self->st->stats.silencedBytes += c.data.size();
        p.q.clear();
        p.queued = 0;
        return self->read(p);
      }
      p.writing = true;
      // Reads may append to q during this write: push_back on a deque leaves references to its
      // elements valid. The front must stay until the handler runs.
      asio::async_write(*p.to, asio::buffer(p.q.front().data),
                        [self, &p](const boost::system::error_code& we, std::size_t n) {
                          p.writing = false;
                          if (self->closed) return;
                          if (we) return self->close();
                          (p.down ? self->st->stats.downBytes : self->st->stats.upBytes) += n;
                          // Room is given back after the write completes, so a slow receiver also
                          // holds up reading from the sender.
                          p.queued -= p.q.front().data.size();
                          p.q.pop_front();
                          self->schedule(p);
                          self->read(p);
                          // The end of stream may have arrived during this write, and this call
                          // then passes it on after the last chunk.
                          self->maybeShutdown(p);
                        });
    });
  }

  // Called at end of stream and after each write, so whichever comes last sends the shutdown. The
  // other direction keeps running until it has ended as well.
  void maybeShutdown(Pipe& p) {
    if (!p.eof || !p.q.empty() || p.writing || p.shutdownSent) return;
    p.shutdownSent = true;
    boost::system::error_code ignore;
    p.to->shutdown(tcp::socket::shutdown_send, ignore);
    if (downPipe.shutdownSent && upPipe.shutdownSent) close();
  }

  void close() {
    if (closed) return;
    // Set before the sockets close, so handlers that complete later return early and drop their
    // hold on the session.
    closed = true;
    boost::system::error_code ignore;
    client.close(ignore);
    upstream.close(ignore);
    downPipe.timer.cancel();
    upPipe.timer.cancel();
  }
};

// One UDP client address: its own upstream socket, so the peer's replies
// can be told apart and sent back to the right client.
struct UdpFlow : std::enable_shared_from_this<UdpFlow> {
  UdpFlow(std::shared_ptr<Relay::State> st, udp::endpoint client)
      : st(std::move(st)), client(client), up(this->st->io) {}
  std::shared_ptr<Relay::State> st;
  udp::endpoint client;
  udp::socket up;
  std::array<char, 65536> buf{};
  Clock::time_point lastDown{}, lastUp{};  // the latest delivery scheduled each way

  // On failure the caller drops the flow, and the client's next datagram tries again with a new
  // one.
  bool start() {
    boost::system::error_code ec;
    up.open(udp::v4(), ec);
    if (!ec) up.bind(udp::endpoint(st->upSource, 0), ec);
    // Connecting limits what is received to the upstream's replies and lets send work without an
    // address.
    if (!ec) up.connect(st->upUdp, ec);
    if (ec) return false;
    receive();
    return true;
  }
  void receive() {
    up.async_receive(asio::buffer(buf), [self = shared_from_this()](const boost::system::error_code& e, std::size_t n) {
      // The is_open test catches a receive that completed just before the socket was closed.
      if (e == asio::error::operation_aborted || !self->up.is_open()) return;
      // A refused datagram (ICMP port unreachable) reports as an error here: keep listening.
      if (!e) self->st->enqueueDatagram(true, self->buf.data(), n, self);
      // Re-armed after enqueueDatagram has copied the payload, because the next receive overwrites
      // buf.
      self->receive();
    });
  }
};

void Relay::State::enqueueDatagram(bool isDown, const char* data, std::size_t n, const std::shared_ptr<UdpFlow>& flow) {
  auto now = Clock::now();
  if (silent(now)) {
    stats.silencedBytes += n;
    return;
  }
  // Tested before the link is charged, so a lost datagram takes up none of the rate.
  if (lose()) {
    ++stats.udpLost;
    return;
  }
  Link& link = isDown ? down : up;
  // Drops on arrival once more than a quarter second is waiting, 250,000 bytes at 1,000,000
  // bytes/s. TCP data on the same link counts towards this.
  if (link.rate > 0 && link.backlog(now) > kBufferSeconds) {
    ++stats.udpQueueDrops;
    return;
  }
  // Kept in order within a flow: a real path reorders rarely, and uTP takes
  // reordering for loss.
  auto& last = isDown ? flow->lastDown : flow->lastUp;
  auto at = std::max(link.depart(n, now) + delay(), last);
  last = at;
  udpQueue.emplace(at, Datagram{std::vector<char>(data, data + n), isDown, flow});
  armUdp();
}

// One timer serves all flows and is set for the earliest datagram. If it waits for 100 ms and a
// datagram due at 80 ms arrives, it is moved to 80 ms.
void Relay::State::armUdp() {
  if (closed || udpQueue.empty()) return;
  auto first = udpQueue.begin()->first;
  if (first >= udpArmed) return;  // already waiting for something earlier
  udpArmed = first;
  udpTimer.expires_at(first);  // cancels a later wait, whose handler then sees operation_aborted
  udpTimer.async_wait([this](const boost::system::error_code& e) {
    if (e == asio::error::operation_aborted || closed) return;
    // Cleared before armUdp runs: left at the old time, a later datagram would count as already
    // covered and nothing would wake the queue again.
    udpArmed = Clock::time_point::max();
    sendDue();
    armUdp();
  });
}

void Relay::State::sendDue() {
  auto now = Clock::now();
  bool mute = silent(now);
  // The bound keeps one pass from holding the thread too long; what remains is already due, so
  // armUdp fires again at once.
  for (int i = 0; i < 100000 && !udpQueue.empty() && udpQueue.begin()->first <= now; ++i) {
    // Takes the entry out of the map without copying, so d stays valid until the end of this pass.
    auto node = udpQueue.extract(udpQueue.begin());
    auto& d = node.mapped();
    auto flow = d.flow.lock();
    // The flow was dropped while its datagram waited, so there is nowhere to send it.
    if (!flow) continue;
    if (mute) {
      stats.silencedBytes += d.data.size();
      continue;
    }
    boost::system::error_code ec;
    // Replies leave through the listening socket, so the client sees them come from the address it
    // wrote to.
    if (d.down)
      udpSock.send_to(asio::buffer(d.data), flow->client, 0, ec);
    else
      flow->up.send(asio::buffer(d.data), 0, ec);
    if (!ec) (d.down ? stats.downBytes : stats.upBytes) += d.data.size();
  }
}

// Cuts the connections and flows and forgets queued data, but leaves the listening sockets open so
// that clients can come back after a reset.
void Relay::State::closeAll() {
  for (auto& w : sessions)
    if (auto s = w.lock()) s->close();
  sessions.clear();
  for (auto& [ep, f] : flows) {
    boost::system::error_code ignore;
    f->up.close(ignore);
  }
  flows.clear();
  udpQueue.clear();
  udpTimer.cancel();
  udpArmed = Clock::time_point::max();
  // Clears the backlog; otherwise new traffic would queue behind data that no longer exists.
  down.free = up.free = Clock::time_point{};
}

// ---- relay -------------------------------------------------------------------------

Relay::Relay(Network& net, const std::string& ip, std::uint16_t port, const std::string& upIp, std::uint16_t upPort,
             const LinkParams& params)
    : net_(net), ip_(ip), port_(port ? port : upPort), st_(std::make_shared<State>(net.io())) {
  // With port 0 the relay listens on the upstream's port number, so upPort must not be zero.
  if (upPort == 0) throw std::invalid_argument("relay: no upstream port");
  st_->bindAddr = asio::ip::make_address(ip);
  st_->upSource = st_->bindAddr;
  st_->upTcp = tcp::endpoint(asio::ip::make_address(upIp), upPort);
  st_->upUdp = udp::endpoint(asio::ip::make_address(upIp), upPort);
  st_->p = params;
  st_->down.rate = params.downRate;
  st_->up.rate = params.upRate;
  std::string err;
  net_.call([&] {
    try {
      tcp::endpoint ep(st_->bindAddr, port_);
      st_->acceptor.open(tcp::v4());
      st_->acceptor.set_option(tcp::acceptor::reuse_address(true));
      st_->acceptor.bind(ep);
      st_->acceptor.listen(64);
      st_->udpSock.open(udp::v4());
      st_->udpSock.bind(udp::endpoint(st_->bindAddr, port_));
      // The loops start once both sockets are bound, so a failed bind leaves no handler holding
      // this relay.
      acceptNext();
      receiveFromClient();
    } catch (const std::exception& e) {
      err = e.what();
    }
  });
  if (!err.empty()) throw std::runtime_error("relay on " + endpoint() + ": " + err);
}

Relay::~Relay() = default;  // the Network closes everything on its thread first

void Relay::acceptNext() {
  auto st = st_;
  st->acceptor.async_accept([this, st](const boost::system::error_code& e, tcp::socket s) {
    // Tested before anything that uses this, which handlers hold as a plain pointer; st keeps the
    // state itself alive.
    if (e == asio::error::operation_aborted || st->closed) return;
    if (e) {  // e.g. out of descriptors: try again shortly rather than spin
      st->retryTimer.expires_after(100ms);
      st->retryTimer.async_wait([this, st](const boost::system::error_code& te) {
        if (!te && !st->closed) acceptNext();
      });
      return;
    }
    ++st->stats.tcpConnections;
    auto session = std::make_shared<TcpSession>(st, std::move(s));
    // Finished sessions are swept out on each accept, so the list does not grow with every
    // connection ever made.
    std::erase_if(st->sessions, [](auto& w) { return w.expired(); });
    st->sessions.push_back(session);
    session->start();
    acceptNext();
  });
}

void Relay::receiveFromClient() {
  auto st = st_;
  // udpBuf and udpSender belong to the one outstanding receive and are reused when the next
  // begins.
  st->udpSock.async_receive_from(asio::buffer(st->udpBuf), st->udpSender,
                                 [this, st](const boost::system::error_code& e, std::size_t n) {
                                   if (e == asio::error::operation_aborted || st->closed) return;
                                   if (!e) {
                                     auto it = st->flows.find(st->udpSender);
                                     // At the limit, datagrams from new addresses are dropped
                                     // while known ones still pass. Flows do not expire; closeAll
                                     // is what removes them.
                                     if (it == st->flows.end() && st->flows.size() < kMaxFlows) {
                                       auto f = std::make_shared<UdpFlow>(st, st->udpSender);
                                       if (f->start()) {
                                         ++st->stats.udpFlows;
                                         it = st->flows.emplace(st->udpSender, f).first;
                                       }
                                     }
                                     if (it != st->flows.end())
                                       st->enqueueDatagram(false, st->udpBuf.data(), n, it->second);
                                   }
                                   receiveFromClient();
                                 });
}

// Applies to data that arrives from now on. Queued data keeps its delivery times, and a backlog
// built up at the old rate is not recomputed.
void Relay::setParams(const LinkParams& p) {
  net_.call([&] {
    st_->p = p;
    st_->down.rate = p.downRate;
    st_->up.rate = p.upRate;
  });
}

LinkParams Relay::params() {
  LinkParams p;
  net_.call([&] { p = st_->p; });
  return p;
}

// The time may lie in the future; traffic flows normally until then.
void Relay::stopAnsweringAt(Clock::time_point at) {
  net_.call([&] { st_->silentAt = at; });
}

// Also lifts the silence. Parameters and statistics are kept.
void Relay::reset() {
  net_.call([&] {
    st_->closeAll();
    st_->silentAt = Clock::time_point::max();
  });
}

void Relay::setUpstreamSource(const std::string& ip) {
  // Parsed on the caller's thread, so a bad address throws to the caller. Open upstream sockets
  // keep their old source.
  auto a = asio::ip::make_address(ip);
  net_.call([&] { st_->upSource = a; });
}

RelayStats Relay::stats() {
  RelayStats s;
  net_.call([&] { s = st_->stats; });
  return s;
}

// ---- tracker -----------------------------------------------------------------------

std::string compactPeer(const std::string& hostPort) {
  // Packs a peer into six bytes: four of IPv4 address, then the port with its high byte first.
  // Port 6881 becomes 26 and 225, as 26 * 256 + 225 = 6881.
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("peer without port: " + hostPort);
  auto a = asio::ip::make_address_v4(hostPort.substr(0, colon)).to_bytes();
  unsigned long port = std::stoul(hostPort.substr(colon + 1));
  if (port == 0 || port > 65535) throw std::invalid_argument("bad port: " + hostPort);
  std::string out(a.begin(), a.end());
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xff);
  return out;
}

// Serves one request and closes. Its pending handlers keep it alive, while the tracker holds a
// weak reference for shutdown.
struct TrackerConn : std::enable_shared_from_this<TrackerConn> {
  // The 8192 bytes cap the request head: a longer one makes the read fail and the connection is
  // dropped.
  TrackerConn(tcp::socket s, std::shared_ptr<Tracker::State> st)
      : sock(std::move(s)), st(std::move(st)), buf(8192), deadline(sock.get_executor()) {}
  tcp::socket sock;
  std::shared_ptr<Tracker::State> st;
  asio::streambuf buf;
  asio::steady_timer deadline;
  // A member because async_write needs the bytes to stay put until it completes.
  std::string reply;
  void start();
};

struct Tracker::State {
  explicit State(asio::io_context& io) : acceptor(io) {}
  tcp::acceptor acceptor;
  std::string peers;  // compact
  std::uint64_t announces = 0;
  bool closed = false;
  std::vector<std::weak_ptr<TrackerConn>> conns;
};

void TrackerConn::start() {
  // Covers the whole exchange, reading and replying. Closing the socket makes whatever is pending
  // end with an error.
  deadline.expires_after(5s);
  deadline.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
    if (!e) {
      boost::system::error_code ignore;
      self->sock.close(ignore);
    }
  });
  asio::async_read_until(sock, buf, "\r\n\r\n", [self = shared_from_this()](const boost::system::error_code& e,
                                                                            std::size_t) {
    if (e) {
      // Ends the wait early; otherwise its handler would keep this connection alive for the full
      // five seconds.
      self->deadline.cancel();
      return;
    }
    std::string head(asio::buffers_begin(self->buf.data()), asio::buffers_end(self->buf.data()));
    std::string target;
    // Takes the text between "GET " and the next space. Other methods leave the target empty and
    // get the 404.
    if (head.rfind("GET ", 0) == 0) target = head.substr(4, head.find(' ', 4) - 4);
    std::string status = "200 OK", body;
    // A prefix match lets a query string follow. The query is not read, so every announcing client
    // gets the same list.
    if (target.rfind("/announce", 0) == 0) {
      ++self->st->announces;
      // Each peer takes six bytes, so two peers report 2 complete and a 12-byte peers string,
      // written as its length, a colon and the raw bytes.
      const auto& peers = self->st->peers;
      // Keys in sorted order, as bencoding wants.
      body = "d8:completei" + std::to_string(peers.size() / 6) + "e10:incompletei0e8:intervali30e" +
             "12:min intervali5e5:peers" + std::to_string(peers.size()) + ":" + peers + "e";
    } else if (target.rfind("/scrape", 0) == 0) {
      body = "d5:filesdee";
    } else {
      status = "404 Not Found";
      body = "not found";
    }
    self->reply = "HTTP/1.0 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    asio::async_write(self->sock, asio::buffer(self->reply), [self](const boost::system::error_code&, std::size_t) {
      boost::system::error_code ignore;
      self->sock.shutdown(tcp::socket::shutdown_both, ignore);
      self->sock.close(ignore);
      self->deadline.cancel();
    });
  });
}

Tracker::Tracker(Network& net, const std::string& ip, std::uint16_t port)
    : net_(net), ip_(ip), st_(std::make_shared<State>(net.io())) {
  std::string err;
  net_.call([&] {
    try {
      st_->acceptor.open(tcp::v4());
      st_->acceptor.set_option(tcp::acceptor::reuse_address(true));
      st_->acceptor.bind(tcp::endpoint(asio::ip::make_address(ip), port));
      st_->acceptor.listen(64);
      // Read back from the socket because port 0 makes the kernel choose one, and announceUrl
      // needs the real number.
      port_ = st_->acceptor.local_endpoint().port();
      acceptNext();
    } catch (const std::exception& e) {
      err = e.what();
    }
  });
  if (!err.empty()) throw std::runtime_error("tracker on " + ip + ": " + err);
}

Tracker::~Tracker() = default;

void Tracker::acceptNext() {
  auto st = st_;
  st->acceptor.async_accept([this, st](const boost::system::error_code& e, tcp::socket s) {
    if (e == asio::error::operation_aborted || st->closed) return;
    if (!e) {
      auto c = std::make_shared<TrackerConn>(std::move(s), st);
      std::erase_if(st->conns, [](auto& w) { return w.expired(); });
      st->conns.push_back(c);
      c->start();
    }
    acceptNext();
  });
}

std::string Tracker::announceUrl() const { return "http://" + ip_ + ":" + std::to_string(port_) + "/announce"; }

void Tracker::setPeers(const std::vector<std::string>& peers) {
  std::string compact;
  // Packed before the handover, so a malformed peer throws here and leaves the current list as it
  // was.
  for (auto& p : peers) compact += compactPeer(p);
  net_.call([&] { st_->peers = compact; });
}

std::uint64_t Tracker::announces() {
  std::uint64_t n = 0;
  net_.call([&] { n = st_->announces; });
  return n;
}

// ---- network -----------------------------------------------------------------------

Network::Network() : work_(asio::make_work_guard(io_)) {
  thread_ = std::thread([this] { io_.run(); });
}

Network::~Network() {
  call([&] {
    for (auto& r : relays_) {
      auto& st = *r->st_;
      // Set before the sockets close: a handler already queued with a successful result must see
      // it and not start another accept or receive.
      st.closed = true;
      boost::system::error_code ignore;
      st.acceptor.close(ignore);
      st.udpSock.close(ignore);
      st.retryTimer.cancel();
      st.closeAll();
    }
    for (auto& t : trackers_) {
      auto& st = *t->st_;
      st.closed = true;
      boost::system::error_code ignore;
      st.acceptor.close(ignore);
      for (auto& w : st.conns)
        if (auto c = w.lock()) {
          c->sock.close(ignore);
          c->deadline.cancel();
        }
    }
  });
  // Releasing the guard lets run() return once the remaining handlers have finished.
  work_.reset();
  // Every wait was cancelled above, so run() returns once their handlers
  // have seen it; stop() bounds that in case something still re-arms.
  auto done = std::async(std::launch::async, [this] { thread_.join(); });
  if (done.wait_for(5s) != std::future_status::ready) {
    io_.stop();
    done.wait();
  }
  // Freed after the thread has ended, so no handler can still use them, and while io_, which their
  // sockets and timers refer to, still exists.
  relays_.clear();
  trackers_.clear();
}

void Network::call(const std::function<void()>& f) {
  // The network thread would otherwise wait for work that only it can run, so it calls f directly.
  if (thread_.get_id() == std::this_thread::get_id()) return f();
  // Shared: a call that times out must not leave the network thread a
  // dangling promise.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  // An exception from f here would escape io_.run() and end the process, which is why the
  // constructors catch theirs and pass the text back.
  asio::post(io_, [f, done] {
    f();
    done->set_value();
  });
  if (fut.wait_for(10s) != std::future_status::ready) throw std::runtime_error("netem: the network thread is stuck");
}

Relay& Network::addRelay(const std::string& ip, std::uint16_t port, const std::string& upIp, std::uint16_t upPort,
                         const LinkParams& params) {
  // A constructor that throws adds nothing to the list. Each relay has its own allocation, so the
  // returned reference stays valid as more are added, until the Network is destroyed.
  relays_.push_back(std::make_unique<Relay>(*this, ip, port, upIp, upPort, params));
  return *relays_.back();
}

Tracker& Network::addTracker(const std::string& ip, std::uint16_t port) {
  trackers_.push_back(std::make_unique<Tracker>(*this, ip, port));
  return *trackers_.back();
}

}  // namespace netem
