/*
 * Builds a swarm of real BitTorrent seeders behind emulated network paths from a named profile,
 * and measures what each path delivers. The constructor starts one seeder per peer of the profile,
 * puts a relay in front of it and gives the tracker the relays' addresses only. For each measured
 * run, beginRun() resets the relays and restarts the timed faults; byte counts taken before and
 * after a stretch then go to delivering(), which tells which peers were active. The relays, the
 * peer names and the profile's peers share one index, so they must stay in the same order.
 */
#include "bench/netem/profiles.hpp"

#include <libtorrent/extensions.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_info.hpp>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "tests/support/swarm_ltseed.hpp"

namespace lt = libtorrent;

namespace netem {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// The profiles as data. RTTs and rates are per peer; loss applies to UDP
// (uTP) only, since the kernel's TCP hides a relay's loss.
const std::vector<Profile>& profiles() {
  // Built once on first use and kept until the program ends, so the references that profile()
  // returns stay valid. In the peer rows a fifth number is the second of the run at which that
  // peer stops answering; rows without it leave the peer answering throughout.
  static const std::vector<Profile> all = {
      {"lan",
       "the loopback swarm of before: aria2, transmission (uTP on) and libtorrent, each capped at 1 MiB/s, no "
       "delay; the whole-file figure runs uncapped",
       {
           {PeerKind::aria2, 0, 0, 1.0},
           {PeerKind::transmission, 0, 0, 1.0},
           {PeerKind::libtorrent, 0, 0, 1.0},
       },
       0, true, 15, 6, 60},
      {"wan",
       "12 seeders of mixed clients, RTT 40-250 ms, 0.5-1 % UDP loss, 0.1-2 MiB/s each (8.8 in all); two stop "
       "answering (20 s and 45 s into each run), one chokes everyone for 6 s of every 15 s",
       {
           {PeerKind::aria2, 40, 0.005, 2.0},
           {PeerKind::transmission, 60, 0.006, 1.5},
           {PeerKind::libtorrent, 80, 0.007, 1.0},
           {PeerKind::aria2, 100, 0.005, 0.8, 20},
           {PeerKind::transmission, 120, 0.008, 0.6},
           {PeerKind::choker, 150, 0.010, 1.2},
           {PeerKind::aria2, 180, 0.005, 0.4},
           {PeerKind::transmission, 200, 0.009, 0.3, 45},
           {PeerKind::libtorrent, 220, 0.010, 0.25},
           {PeerKind::aria2, 250, 0.005, 0.1},
           {PeerKind::transmission, 90, 0.007, 0.5},
           {PeerKind::libtorrent, 130, 0.006, 0.15},
       },
       // A shorter player keeps a run of the profile near 10 minutes.
       0.1, false, 15, 6, 40},
  };
  return all;
}

}  // namespace

// The match is exact and case-sensitive, and an unknown name throws instead of falling back to a
// default profile.
const Profile& profile(const std::string& name) {
  for (auto& p : profiles())
    if (p.name == name) return p;
  throw std::invalid_argument("no profile " + name);
}

std::vector<std::string> profileNames() {
  std::vector<std::string> out;
  for (auto& p : profiles()) out.push_back(p.name);
  return out;
}

const char* kindName(PeerKind k) {
  switch (k) {
    case PeerKind::aria2: return "aria2";
    case PeerKind::transmission: return "transmission";
    case PeerKind::libtorrent: return "libtorrent";
    case PeerKind::choker: return "libtorrent-choker";
  }
  return "?";
}

// Chokes every peer of its torrent for `choked` seconds of every `period`,
// then unchokes them: real choke and unchoke messages on the wire. Loopback
// peers sit in libtorrent's local peer class, which ignores unchoke slots, so
// the choker alone never chokes them, and choke_this_peer() sends the choke
// at once. A peer becoming interested while choked is unchoked by the
// library right away; the next tick (at most a second later) chokes it again.
struct EmulatedSwarm::Choker : lt::torrent_plugin {
  Choker(double period, double choked) : period(period), choked(choked) { restart(); }
  double period, choked;
  // Holds raw Clock ticks. It is atomic because restart() is called from the thread driving the
  // bench while tick() reads it on the library's thread.
  std::atomic<std::int64_t> startNs{0};
  std::vector<lt::peer_connection_handle> peers;  // the library's thread only
  bool wasChoked = false;
  std::atomic<std::uint64_t> chokes{0}, unchokes{0};  // messages this plugin caused

  void restart() { startNs = Clock::now().time_since_epoch().count(); }
  bool chokedNow() const {
    double t = std::chrono::duration<double>(Clock::now().time_since_epoch() - Clock::duration(startNs.load()))
                   .count();
    // The choked part comes last in each period, so a run starts unchoked. With period 15 and
    // choked 6, t = 8 s is unchoked, t = 9 s to just under 15 s is choked, and t = 20 s gives a
    // remainder of 5, unchoked again.
    return std::fmod(t, period) >= period - choked;
  }
  std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle& h) override {
    peers.push_back(h);
    return {};
  }
  void tick() override {
    // Handles don't keep a connection alive, so those whose connection is gone are removed first;
    // the calls in the loop below need a live one.
    std::erase_if(peers, [](const lt::peer_connection_handle& h) { return h.native_handle() == nullptr; });
    bool now = chokedNow();
    for (auto& h : peers) {
      if (h.is_disconnecting()) continue;
      bool before = h.is_choked();
      // Repeated on every tick of the choked phase, to catch peers unchoked or connected since the
      // last one. The unchoke below runs only on the first tick after the phase, and from then on
      // the library decides alone.
      if (now)
        h.choke_this_peer();
      else if (wasChoked)
        h.maybe_unchoke_this_peer();
      // Counts changes of state, not calls: choking a peer that is already choked adds nothing.
      if (h.is_choked() != before) ++(before ? unchokes : chokes);
    }
    wasChoked = now;
  }
};

EmulatedSwarm::EmulatedSwarm(const Profile& p, vtest::LoopbackSwarm& swarm, const vtest::Torrent& t) : p_(p) {
  tracker_ = &net_.addTracker("127.0.0.1");
  vtest::ltseed::MadeTorrent made;
  made.dataDir = t.dataDir;
  made.name = t.name;
  // Parsed once from the torrent file and shared by all libtorrent seeders, which serve the same
  // data directory as the other clients.
  made.info = std::make_shared<lt::torrent_info>(t.torrentPath);
  std::vector<std::string> endpoints;
  int n = 0;
  for (auto& s : p.peers) {
    ++n;
    std::string ip, scratch = swarm.dir() + "/lt-" + std::to_string(n);
    std::uint16_t port = 0;
    switch (s.kind) {
      case PeerKind::aria2: {
        auto& sd = swarm.addAria2Seeder(t);
        ip = sd.address();
        port = sd.peerPort();
        break;
      }
      case PeerKind::transmission: {
        auto& sd = swarm.addTransmissionSeeder(t, {.utp = true});
        ip = sd.address();
        port = sd.peerPort();
        break;
      }
      case PeerKind::libtorrent:
      // A choker is an ordinary libtorrent seeder with the plugin added below.
      case PeerKind::choker: {
        ip = swarm.nextAddress();
        lt_.push_back(std::make_unique<vtest::ltseed::LtSeeder>(made, vtest::ltseed::SeedOptions{.ip = ip}, scratch));
        port = static_cast<std::uint16_t>(lt_.back()->port());
        // No peer exchange, as on the other seeders: it would hand a client
        // the other seeders' own addresses, past their relays.
        lt_.back()->handle().set_flags(lt::torrent_flags::disable_pex);
        if (s.kind == PeerKind::choker) {
          auto c = std::make_shared<Choker>(p.chokePeriodS, p.chokedS);
          chokers_.push_back(c);
          // The lambda returns the same object that chokers_ holds, so beginRun() can restart its
          // phase and report() can read its counts while the torrent uses it.
          lt_.back()->handle().add_extension([c](const lt::torrent_handle&, lt::client_data_t) { return c; });
        }
        break;
      }
    }
    std::string relayIp = "127.0.1." + std::to_string(n + 1);
    relays_.push_back(&net_.addRelay(relayIp, port, ip, port, paramsOf(s, true)));
    endpoints.push_back(relays_.back()->endpoint());
    peerNames_.push_back(std::string(kindName(s.kind)) + "@" + ip + ":" + std::to_string(port));
  }
  tracker_->setPeers(endpoints);
}

EmulatedSwarm::~EmulatedSwarm() = default;

LinkParams EmulatedSwarm::paramsOf(const PeerSpec& s, bool capped) const {
  LinkParams l;
  // Half the round trip goes to each direction. An RTT of 250 ms gives 125 ms one way, and with a
  // jitterShare of 0.1 that varies by 12.5 ms either side. upRate stays 0, so traffic from the
  // client is never capped.
  l.delayMs = s.rttMs / 2;
  l.jitterMs = l.delayMs * p_.jitterShare;
  l.loss = s.loss;
  l.downRate = capped ? s.rateMiB * kMiB : 0;
  return l;
}

void EmulatedSwarm::beginRun() {
  auto now = Clock::now();
  ++runs_;
  const std::string source =
      "127.2." + std::to_string(runs_ / 250 % 250) + "." + std::to_string(runs_ % 250 + 1);
  for (std::size_t i = 0; i < relays_.size(); ++i) {
    // The reset must come before stopAnsweringAt(), because it makes the relay answer again. All
    // stop times count from the one `now` taken above, however long the resets take.
    relays_[i]->reset();
    relays_[i]->setUpstreamSource(source);
    if (p_.peers[i].stopAfterS > 0)
      relays_[i]->stopAnsweringAt(now + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(p_.peers[i].stopAfterS)));
  }
  for (auto& c : chokers_) c->restart();
}

void EmulatedSwarm::setCaps(bool on) {
  // Parameters are rebuilt from the profile, so delay, jitter and loss stay the same and only the
  // download cap changes.
  for (std::size_t i = 0; i < relays_.size(); ++i) relays_[i]->setParams(paramsOf(p_.peers[i], on));
}

double EmulatedSwarm::minRttSeconds() const {
  // Stays at 1e9 if the profile has no peers.
  double best = 1e9;
  for (auto& s : p_.peers) best = std::min(best, s.rttMs / 1000);
  return best;
}

double EmulatedSwarm::fastestRate() const {
  double best = 0;
  for (auto& s : p_.peers) best = std::max(best, s.rateMiB * kMiB);
  return best;
}

std::uint64_t EmulatedSwarm::deliveredBytes() {
  std::uint64_t n = 0;
  for (auto* r : relays_) n += r->stats().downBytes;
  return n;
}

std::vector<std::uint64_t> EmulatedSwarm::deliveredPerPeer() {
  std::vector<std::uint64_t> out;
  for (auto* r : relays_) out.push_back(r->stats().downBytes);
  return out;
}

EmulatedSwarm::Delivering EmulatedSwarm::delivering(const std::vector<std::uint64_t>& before,
                                                    const std::vector<std::uint64_t>& after,
                                                    std::uint64_t atLeast) const {
  Delivering d;
  double rtt = 1e9;
  for (std::size_t i = 0; i < p_.peers.size() && i < before.size() && i < after.size(); ++i) {
    // The threshold is added to the old count rather than subtracting the counts, as an unsigned
    // difference would wrap to a huge number if a counter had gone down.
    if (after[i] < before[i] + atLeast) continue;
    const auto& s = p_.peers[i];
    ++d.peers;
    // Sums the profile's caps of the active peers, not the speed measured between the two counts.
    d.rate += s.rateMiB * kMiB;
    d.fastest = std::max(d.fastest, s.rateMiB * kMiB);
    rtt = std::min(rtt, s.rttMs / 1000);
  }
  d.rtt = d.peers ? rtt : 0;
  return d;
}

std::string EmulatedSwarm::report() {
  std::ostringstream os;
  for (std::size_t i = 0; i < relays_.size(); ++i) {
    auto st = relays_[i]->stats();
    auto& s = p_.peers[i];
    char line[400];
    // Loss is stored as a share and printed in percent, 0.005 as 0.5%. The cap shown is the
    // profile's, even after setCaps(false).
    std::snprintf(line, sizeof line,
                  "  %-40s via %-18s rtt %3.0f ms loss %.1f%% cap %4.2f MiB/s: tcp %llu conns, udp %llu flows, "
                  "down %.1f MiB, up %.2f MiB, udp lost %llu, queue drops %llu, silenced %.1f MiB\n",
                  peerNames_[i].c_str(), relays_[i]->endpoint().c_str(), s.rttMs, s.loss * 100, s.rateMiB,
                  static_cast<unsigned long long>(st.tcpConnections), static_cast<unsigned long long>(st.udpFlows),
                  static_cast<double>(st.downBytes) / kMiB, static_cast<double>(st.upBytes) / kMiB,
                  static_cast<unsigned long long>(st.udpLost), static_cast<unsigned long long>(st.udpQueueDrops),
                  static_cast<double>(st.silencedBytes) / kMiB);
    os << line;
  }
  // These counts cover the choker's whole life, since restart() resets the phase but not the
  // counters.
  for (auto& c : chokers_)
    os << "  the choker sent " << c->chokes.load() << " chokes and " << c->unchokes.load() << " unchokes\n";
  return os.str();
}

}  // namespace netem
