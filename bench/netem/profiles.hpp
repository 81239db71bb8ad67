#pragma once
// Emulated swarms for the benchmarks: a profile is a table of seeders, each a
// real BitTorrent client on its own loopback address behind its own relay
// (bench/netem/netem.hpp), and a tracker that hands out only the relays.
//
//   vtest::LoopbackSwarm swarm;                      // folder + opentracker for the seeders' own announces
//   const auto& t = swarm.addContent(video, 18);
//   netem::EmulatedSwarm es(netem::profile("wan"), swarm, t);
//   es.beginRun();                                   // fresh connections, the profile's clock starts
//   ... a client given es.announceUrl() ...
//
// The seeders announce to the swarm's opentracker (which the helpers use to
// know they are up); the client under test is given only announceUrl(), so
// every byte it gets crosses a relay. Run it inside a network namespace whose
// only interface is loopback.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/netem/netem.hpp"
#include "tests/support/swarm.hpp"

namespace vtest::ltseed {
class LtSeeder;
}

namespace netem {

enum class PeerKind {
  aria2,         // aria2c: TCP only
  transmission,  // transmission-daemon 3.00 with uTP on
  libtorrent,    // an in-process libtorrent 2.0 session (uTP and TCP)
  choker,        // the same, choking every peer for `chokedS` of every `periodS`
};

struct PeerSpec {
  PeerKind kind;
  double rttMs;           // round trip through the relay (half each way)
  double loss;            // UDP datagrams dropped, each direction
  double rateMiB;         // upload cap of this peer, MiB/s
  double stopAfterS = 0;  // stops answering this long into each run; 0 = never
};

struct Profile {
  std::string name;
  std::string summary;
  std::vector<PeerSpec> peers;
  double jitterShare = 0.1;     // jitter: this share of the one-way delay
  bool uncapWholeFile = false;  // the whole-file figure runs with the rate caps lifted
  double chokePeriodS = 15, chokedS = 6;
  double playerSeconds = 60;  // the steady player's length, unless the file ends first
};

const Profile& profile(const std::string& name);  // throws std::invalid_argument
std::vector<std::string> profileNames();
const char* kindName(PeerKind k);

class EmulatedSwarm {
 public:
  // Starts every seeder of `t` (returns once each one is up) and its relay.
  EmulatedSwarm(const Profile& p, vtest::LoopbackSwarm& swarm, const vtest::Torrent& t);
  ~EmulatedSwarm();
  EmulatedSwarm(const EmulatedSwarm&) = delete;

  std::string announceUrl() const { return tracker_->announceUrl(); }
  // Closes every relayed connection and starts the profile's clock again:
  // peers that stop answering do so that long after this call, and the
  // choker's cycle restarts.
  void beginRun();
  // Rate caps on (the profile's) or off (relays keep their delay and loss).
  void setCaps(bool on);
  // The round trip to the nearest peer, and the fastest peer's rate (B/s).
  double minRttSeconds() const;
  double fastestRate() const;
  // Payload the relays have delivered to clients so far, all of them together.
  std::uint64_t deliveredBytes();
  // The same per peer, in the profile's order.
  std::vector<std::uint64_t> deliveredPerPeer();
  // What the peers that delivered between two deliveredPerPeer() snapshots
  // could have given: their rates together and the nearest one's round
  // trip. A bound for what the client got in that time, since peers that
  // sent nothing (not unchoked yet, not answering) give nothing to any
  // scheduling. A peer counts once it delivered `atLeast` bytes.
  struct Delivering {
    int peers = 0;
    double rate = 0;       // B/s, their caps together
    double fastest = 0;    // B/s, the fastest one's cap
    double rtt = 0;        // s, the nearest one's
  };
  Delivering delivering(const std::vector<std::uint64_t>& before, const std::vector<std::uint64_t>& after,
                        std::uint64_t atLeast = 16 * 1024) const;
  // One line per relay: its peer, parameters and what crossed it.
  std::string report();

 private:
  LinkParams paramsOf(const PeerSpec& s, bool capped) const;
  const Profile& p_;
  Network net_;
  Tracker* tracker_ = nullptr;
  std::vector<Relay*> relays_;
  std::vector<std::string> peerNames_;
  std::vector<std::unique_ptr<vtest::ltseed::LtSeeder>> lt_;
  struct Choker;
  std::vector<std::shared_ptr<Choker>> chokers_;
  int runs_ = 0;  // beginRun calls, for each run's source address
};

}  // namespace netem
