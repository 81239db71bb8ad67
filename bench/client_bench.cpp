// The libtorrent client's speed as users feel it.
//   seek: time from a read at a fresh position to its first bytes, with three
//         seeders capped at 1 MiB/s each, against the time that swarm needs to
//         deliver one piece at its full rate (measured in this run);
//   rate: a whole-file read through a FileReader from uncapped seeders, against
//         a plain libtorrent download of the same torrent in this run.
// Usage: client_bench [size MiB = 512] [seeks per position = 3] [rate runs = 3]
//   (0 seeks skips the seek figure; VX_BENCH_TRACE=1 prints what the seeders
//   see of the reader twice a second, and where a read waits; VX_RA=N sets the
//   readahead to N MiB)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <libtorrent/peer_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "bench/bench_util.hpp"
#include "tests/swarm/client_support.hpp"

namespace fs = std::filesystem;
using namespace vtest::ltseed;
using Clock = std::chrono::steady_clock;

namespace {

double cpuSecs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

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
  const int rateRuns = std::max(1, argc > 3 ? std::stoi(argv[3]) : 3);
  const int pieceLen = 1 << 20;
  Swarm s;
  auto t0 = Clock::now();
  s.t = makeTorrent(s.scratch + "/src", "bench.mkv", {{"", size}}, pieceLen);
  std::fprintf(stderr, "made %lld MiB torrent in %.1f s\n", static_cast<long long>(size >> 20), secs(Clock::now() - t0));

  // Seeks with capped seeders.
  double seekMed = 0, pieceRef = 0, cappedRate = 0;
  if (perPos > 0) {
    s.start({{"127.0.0.2", 1 << 20}, {"127.0.0.3", 1 << 20}, {"127.0.0.4", 1 << 20}});
    Client cl(s.scratch + "/capped");
    auto a = cl.c->add(toIh(s.t));
    vbench::must(a.value.handle->addTrackers(s.tiers()), "add trackers");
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
        vbench::must(rd->seek(pos, p2p::Whence::start).err, "seek");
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
    vbench::must(rd->seek(size / 8, p2p::Whence::start).err, "seek");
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
  if (perPos > 0) json("seek_first_byte_median", seekMed, "s", pieceRef, seekMed / pieceRef, "< 3");

  // Whole-file rate, uncapped, against a plain libtorrent leecher of the same
  // torrent from the same seeders. Both sides are timed from the add to the
  // last byte (ours includes fetching the metadata; session start-up is left
  // out on both), and the runs alternate so drift hits both alike.
  std::vector<double> readRates, plainRates;
  {
    s.start({{"127.0.0.5"}, {"127.0.0.6"}, {"127.0.0.7"}});
    const bool trace = std::getenv("VX_BENCH_TRACE") != nullptr;
    // What the seeders see of the reader: requests it has queued with them
    // and their upload rate, twice a second.
    auto sample = [&](double at) {
      if (!trace) return;
      std::int64_t queued = 0, rate = 0, peers = 0;
      for (auto& sd : s.seeders) {
        std::vector<libtorrent::peer_info> ps;
        sd->handle().get_peer_info(ps);
        for (auto& p : ps) {
          queued += p.upload_queue_length;
          rate += p.payload_up_speed;
          ++peers;
        }
      }
      std::fprintf(stderr, "  t=%5.2f s peers %lld queued requests %lld upload %.1f MiB/s\n", at,
                   static_cast<long long>(peers), static_cast<long long>(queued), static_cast<double>(rate) / 1048576.0);
    };
    for (int run = 0; run < rateRuns; ++run) {
      double cpu0 = cpuSecs();
      double cpuReader = 0;
      {
        Client cl(s.scratch + "/uncapped");
        std::string buf(256 * 1024, '\0');
        std::int64_t got = 0;
        auto st = Clock::now();
        auto a = cl.c->add(toIh(s.t));
        vbench::must(a.value.handle->addTrackers(s.tiers()), "add trackers");
        if (!waitReady(*a.value.handle)) throw std::runtime_error("no metadata");
        auto rd = a.value.handle->openReader(0, size).value;
        rd->setResponsive();
        rd->setReadahead(std::getenv("VX_RA") ? std::stoll(std::getenv("VX_RA")) << 20 : 16 << 20);
        auto lastSample = st;
        for (;;) {
          auto r0 = Clock::now();
          ReadOutcome o;
          {
            auto p = std::make_shared<std::promise<ReadOutcome>>();
            auto f = p->get_future();
            rd->asyncRead(buf.data(), buf.size(), [p](p2p::Error e, std::size_t n, bool eof) { p->set_value({e, n, eof, true}); });
            if (trace && f.wait_for(std::chrono::milliseconds(800)) != std::future_status::ready) {
              auto native = p2p::ltclient::nativeHandle(*a.value.handle);
              int piece = static_cast<int>(got >> 20);
              std::vector<libtorrent::partial_piece_info> q;
              native.get_download_queue(q);
              bool found = false;
              for (auto& pp : q) {
                if (static_cast<int>(pp.piece_index) != piece) continue;
                found = true;
                std::string st;
                for (int b = 0; b < pp.blocks_in_piece; ++b) st += "0rwf"[pp.blocks[b].state];
                std::fprintf(stderr, "  piece %d blocks %s\n", piece, st.c_str());
                for (int b = 0; b < pp.blocks_in_piece; ++b)
                  if (pp.blocks[b].state == libtorrent::block_info::requested)
                    std::fprintf(stderr, "   block %d requested from %s, %d peers\n", b,
                                 pp.blocks[b].peer().address().to_string().c_str(), pp.blocks[b].num_peers);
              }
              std::vector<libtorrent::peer_info> ps;
              native.get_peer_info(ps);
              for (auto& pi : ps)
                std::fprintf(stderr, "   peer %s %s rate %.1f MiB/s queue %d blocks, %d pending, flags %x\n",
                             pi.ip.address().to_string().c_str(), (pi.flags & libtorrent::peer_info::utp_socket) ? "utp" : "tcp",
                             pi.payload_down_speed / 1048576.0, pi.download_queue_length, pi.requests_in_buffer,
                             static_cast<unsigned>(static_cast<std::uint32_t>(pi.flags)));
              std::fprintf(stderr, "  piece %d %s, prio %d, have %d, %zu partial pieces\n", piece,
                           found ? "downloading" : "not downloading",
                           static_cast<int>(static_cast<std::uint8_t>(native.piece_priority(libtorrent::piece_index_t(piece)))),
                           native.have_piece(libtorrent::piece_index_t(piece)), q.size());
            }
            o = f.get();
          }
          if (o.err) throw std::runtime_error(o.err.message());
          if (trace && Clock::now() - r0 > std::chrono::milliseconds(150))
            std::fprintf(stderr, "  read at %.3f MiB waited %.3f s for %zu bytes\n", static_cast<double>(got) / 1048576.0,
                         secs(Clock::now() - r0), o.n);
          got += static_cast<std::int64_t>(o.n);
          if (o.eof) break;
          if (trace && Clock::now() - lastSample > std::chrono::milliseconds(500)) {
            lastSample = Clock::now();
            sample(secs(lastSample - st));
            std::fprintf(stderr, "  read %lld MiB, fetched %lld MiB\n", static_cast<long long>(got >> 20),
                         static_cast<long long>(a.value.handle->counters().value.useful >> 20));
          }
        }
        readRates.push_back(static_cast<double>(got) / secs(Clock::now() - st));
        cpuReader = cpuSecs() - cpu0;
      }
      cpu0 = cpuSecs();
      fs::remove_all(s.scratch + "/uncapped");
      {
        SeedOptions lo{"127.0.0.8"};
        lo.seed = false;
        LtSeeder plain(s.t, lo, s.scratch);
        auto st = plain.addedAt();
        plain.addTracker(s.tracker->httpAnnounce());
        auto lastSample = st;
        for (int i = 0; i < 60000; ++i) {
          auto stt = plain.handle().status({});
          if (stt.is_seeding || stt.state == libtorrent::torrent_status::seeding) break;
          if (trace && Clock::now() - lastSample > std::chrono::milliseconds(500)) {
            lastSample = Clock::now();
            sample(secs(lastSample - st));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        plainRates.push_back(static_cast<double>(size) / secs(Clock::now() - st));
      }
      if (trace) std::fprintf(stderr, "cpu seconds: reader side %.2f, plain side %.2f\n", cpuReader, cpuSecs() - cpu0);
      fs::remove_all(s.scratch + "/leech-127.0.0.8");
      std::fprintf(stderr, "rate run %d: reader %.1f MiB/s, plain %.1f MiB/s\n", run, readRates.back() / 1048576.0,
                   plainRates.back() / 1048576.0);
    }
  }
  double readRate = median(readRates), plainRate = median(plainRates);
  json("whole_file_read_rate", readRate / 1048576.0, "MiB/s", plainRate / 1048576.0, readRate / plainRate, ">= 0.9");

  std::printf("\n%-28s %12s %12s %8s %8s\n", "figure", "value", "reference", "ratio", "target");
  std::printf("%-28s %10.3f s %10.3f s %8.2f %8s\n", "seek first byte (median)", seekMed, pieceRef, seekMed / pieceRef, "< 3");
  std::printf("%-28s %8.1f MiB/s %6.1f MiB/s %8.2f %8s\n", "whole-file read rate", readRate / 1048576.0,
              plainRate / 1048576.0, readRate / plainRate, ">= 0.9");
  std::printf("(capped swarm measured at %.2f MiB/s; one piece = %d KiB; rate: median of %d alternating runs)\n",
              cappedRate / 1048576.0, pieceLen / 1024, rateRuns);
  return 0;
}
