// The libtorrent client's speed as users feel it.
//   seek: time from a read at a fresh position to its first bytes, with three
//         seeders capped at 1 MiB/s each, against the time that swarm needs to
//         deliver one piece at its full rate (measured in this run);
//   rate: a whole-file read through a FileReader from uncapped seeders, against
//         a plain libtorrent download of the same torrent in this run.
// Usage: client_bench [size MiB = 512] [seeks per position = 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <libtorrent/torrent_status.hpp>

#include "tests/swarm/client_support.hpp"

namespace fs = std::filesystem;
using namespace vtest::ltseed;
using Clock = std::chrono::steady_clock;

namespace {

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void json(const char* name, double value, const char* unit, double ref, double ratio, const char* target) {
  std::printf("{\"bench\":\"client\",\"figure\":\"%s\",\"value\":%.4f,\"unit\":\"%s\",\"reference\":%.4f,\"ratio\":%.3f,\"target\":\"%s\"}\n",
              name, value, unit, ref, ratio, target);
  std::fflush(stdout);
}

struct Client {
  p2p::TorrentClientPtr c;
  explicit Client(const std::string& dir) {
    fs::create_directories(dir);
    auto r = p2p::ltclient::startClient(loopSettings(dir));
    if (r.err) throw std::runtime_error(r.err.message());
    c = r.value;
  }
  ~Client() { c->close(); }
};

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t size = (argc > 1 ? std::stoll(argv[1]) : 512) << 20;
  const int perPos = argc > 2 ? std::stoi(argv[2]) : 3;
  const int pieceLen = 1 << 20;
  Swarm s;
  auto t0 = Clock::now();
  s.t = makeTorrent(s.scratch + "/src", "bench.mkv", {{"", size}}, pieceLen);
  std::fprintf(stderr, "made %lld MiB torrent in %.1f s\n", static_cast<long long>(size >> 20), secs(Clock::now() - t0));

  // Seeks with capped seeders.
  double seekMed = 0, pieceRef = 0, cappedRate = 0;
  {
    s.start({{"127.0.0.2", 1 << 20}, {"127.0.0.3", 1 << 20}, {"127.0.0.4", 1 << 20}});
    Client cl(s.scratch + "/capped");
    auto a = cl.c->add(toIh(s.t));
    a.value.handle->addTrackers(s.tiers());
    if (!waitReady(*a.value.handle)) throw std::runtime_error("no metadata");
    auto h = a.value.handle;
    std::vector<double> firsts;
    std::string buf(64 * 1024, '\0');
    auto rd = h->openReader(0, size).value;
    rd->setResponsive();
    rd->setReadahead(16 << 20);
    for (double frac : {0.5, 0.9}) {
      for (int i = 0; i < perPos; ++i) {
        // A fresh place each time, past the previous window.
        std::int64_t pos = static_cast<std::int64_t>(frac * size) + i * (24ll << 20) + 12345;
        pos = std::min(pos, size - 1);
        rd->seek(pos, p2p::Whence::start);
        auto st = Clock::now();
        auto o = readOnce(*rd, buf.data(), buf.size());
        if (o.err) throw std::runtime_error(o.err.message());
        firsts.push_back(secs(Clock::now() - st));
        std::fprintf(stderr, "seek to %.0f%% +%d: first bytes after %.3f s\n", frac * 100, i, firsts.back());
        // Keep reading a little, as a player would, while the window fills.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    }
    // The swarm's full rate: a sequential read of fresh data for a while.
    rd->seek(size / 8, p2p::Whence::start);
    auto u0 = h->counters().value.useful;
    auto st = Clock::now();
    while (secs(Clock::now() - st) < 8) {
      auto o = readOnce(*rd, buf.data(), buf.size());
      if (o.err || o.eof) break;
    }
    cappedRate = static_cast<double>(h->counters().value.useful - u0) / secs(Clock::now() - st);
    pieceRef = pieceLen / cappedRate;
    seekMed = median(firsts);
    s.seeders.clear();
  }
  json("seek_first_byte_median", seekMed, "s", pieceRef, seekMed / pieceRef, "< 3");

  // Whole-file rate, uncapped.
  double readRate = 0, plainRate = 0;
  {
    s.start({{"127.0.0.5"}, {"127.0.0.6"}, {"127.0.0.7"}});
    {
      Client cl(s.scratch + "/uncapped");
      auto a = cl.c->add(toIh(s.t));
      a.value.handle->addTrackers(s.tiers());
      if (!waitReady(*a.value.handle)) throw std::runtime_error("no metadata");
      auto rd = a.value.handle->openReader(0, size).value;
      rd->setResponsive();
      rd->setReadahead(16 << 20);
      std::string buf(256 * 1024, '\0');
      std::int64_t got = 0;
      auto st = Clock::now();
      for (;;) {
        auto o = readOnce(*rd, buf.data(), buf.size());
        if (o.err) throw std::runtime_error(o.err.message());
        got += static_cast<std::int64_t>(o.n);
        if (o.eof) break;
      }
      readRate = static_cast<double>(got) / secs(Clock::now() - st);
    }
    fs::remove_all(s.scratch + "/uncapped");
    {
      SeedOptions lo{"127.0.0.8"};
      lo.seed = false;
      auto st = Clock::now();
      LtSeeder plain(s.t, lo, s.scratch);
      plain.addTracker(s.tracker->announceUrl());
      for (int i = 0; i < 6000; ++i) {
        auto stt = plain.handle().status();
        if (stt.is_seeding || stt.state == libtorrent::torrent_status::seeding) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      plainRate = static_cast<double>(size) / secs(Clock::now() - st);
    }
  }
  json("whole_file_read_rate", readRate / 1048576.0, "MiB/s", plainRate / 1048576.0, readRate / plainRate, ">= 0.9");

  std::printf("\n%-28s %12s %12s %8s %8s\n", "figure", "value", "reference", "ratio", "target");
  std::printf("%-28s %10.3f s %10.3f s %8.2f %8s\n", "seek first byte (median)", seekMed, pieceRef, seekMed / pieceRef, "< 3");
  std::printf("%-28s %8.1f MiB/s %6.1f MiB/s %8.2f %8s\n", "whole-file read rate", readRate / 1048576.0,
              plainRate / 1048576.0, readRate / plainRate, ">= 0.9");
  std::printf("(capped swarm measured at %.2f MiB/s; one piece = %d KiB)\n", cappedRate / 1048576.0, pieceLen / 1024);
  return 0;
}
