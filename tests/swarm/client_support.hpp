#pragma once
// Shared helpers of the libtorrent client's swarm tests.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "p2p/lt/lt_client.hpp"
#include "tests/support/swarm.hpp"
#include "tests/support/swarm_ltseed.hpp"

namespace vtest::ltseed {

inline p2p::InfoHash toIh(const MadeTorrent& t) {
  p2p::InfoHash ih;
  ih.bytes = t.ih;
  return ih;
}

inline p2p::ClientSettings loopSettings(const std::string& dataDir) {
  p2p::ClientSettings s;
  s.dataDir = dataDir;
  s.dht = false;
  s.ipv6 = false;
  s.listenHost = "127.0.0.1";
  return s;
}

inline bool waitReady(p2p::TorrentHandle& h, std::chrono::seconds bound = std::chrono::seconds(60)) {
  auto p = std::make_shared<std::promise<void>>();
  auto f = p->get_future();
  auto id = h.metadataReady().subscribe([p] { p->set_value(); });
  bool ok = f.wait_for(bound) == std::future_status::ready;
  h.metadataReady().unsubscribe(id);
  return ok;
}

struct ReadOutcome {
  p2p::Error err;
  std::size_t n = 0;
  bool eof = false;
  bool done = false;
};

inline ReadOutcome readOnce(p2p::FileReader& r, char* buf, std::size_t size,
                            std::chrono::seconds bound = std::chrono::seconds(120)) {
  auto p = std::make_shared<std::promise<ReadOutcome>>();
  auto f = p->get_future();
  r.asyncRead(buf, size, [p](p2p::Error e, std::size_t n, bool eof) { p->set_value({e, n, eof, true}); });
  if (f.wait_for(bound) != std::future_status::ready) {
    r.cancel();
    return f.get();  // the cancel completes it
  }
  return f.get();
}

// Reads to the end; the bytes, or an error text.
inline std::string readAll(p2p::FileReader& r, std::string* err, std::size_t chunk = 256 * 1024) {
  std::string out, buf(chunk, '\0');
  for (int i = 0; i < 1'000'000; ++i) {
    auto o = readOnce(r, buf.data(), buf.size());
    if (o.err) {
      *err = o.err.message();
      return out;
    }
    out.append(buf.data(), o.n);
    if (o.eof) return out;
  }
  *err = "too many reads";
  return out;
}

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A torrent, a tracker and seeders on their own loopback addresses.
struct Swarm {
  TempDir scratchDir{"swarm"};
  std::string scratch = scratchDir.path();
  MadeTorrent t;
  std::unique_ptr<Tracker> tracker;
  std::vector<std::unique_ptr<LtSeeder>> seeders;

  // The tracker, with t on its list, then a peer for each of `seeds`.
  void start(const std::vector<SeedOptions>& seeds) {
    tracker = std::make_unique<Tracker>(scratch + "/tracker");
    tracker->allow({t.ihHex});
    for (auto& o : seeds) seed(o);
  }
  // One more peer of t (a leecher when !o.seed), announced to the tracker.
  LtSeeder& seed(const SeedOptions& o) {
    seeders.push_back(std::make_unique<LtSeeder>(t, o, scratch));
    seeders.back()->addTracker(tracker->httpAnnounce());
    return *seeders.back();
  }
  std::vector<std::vector<std::string>> tiers() const { return {{tracker->httpAnnounce()}}; }
  ~Swarm() {
    seeders.clear();
    tracker.reset();
  }
};

}  // namespace vtest::ltseed
