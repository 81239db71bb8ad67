// Playback speed as a page sees it, through the built binary's HTTP route, on
// a loopback swarm of aria2 seeders. Every figure is a ratio to a reference
// measured in this same run:
//   ttfb:   first body byte of a torrent new to the engine (metadata included),
//           against an aria2 leecher given the same magnet facts (info hash and
//           tracker) fetching a one-piece torrent, i.e. its first piece;
//   seek:   first byte (mean) after jumps to 50% / 90% with three seeders capped at
//           1 MiB/s, against the same jump on the libtorrent client's own
//           FileReader in this process (same readahead, responsive mode); each
//           side meets freshly started seeders and starts once all three are in;
//   stalls: a player reading at 85% of the capped swarm's measured rate; gaps
//           between deliveries over 1 s, against the same player on the
//           in-process FileReader;
//   warm:   a complete file read again through the engine, against nginx
//           serving the same file from the same page cache.
// Usage: stream_bench [seek torrent MiB = 384] [warm file MiB = 256] [player seconds = 20] [seeks per position = 4]
//                     [parts = ttfb,seek,warm]
// Starts peers and the engine (with its DHT on): run it inside a network
// namespace whose only interface is loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "bench/bench_util.hpp"
#include "p2p/lt/lt_client.hpp"
#include "tests/support/e2e_engine.hpp"
#include "tests/support/media.hpp"
#include "tests/support/swarm.hpp"
#include "tests/swarm/client_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vtest::e2e::Engine;
using vtest::e2e::Stream;
using vbench::median;
using vbench::play;
using vbench::PlayerResult;
using vbench::secs;

namespace {

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

struct Row {
  std::string name, unit, target;
  double value, ref, ratio;
};
std::vector<Row> rows;

void figure(const std::string& name, double value, const std::string& unit, double ref, const std::string& target) {
  double ratio = ref > 0 ? value / ref : 0;
  rows.push_back({name, unit, target, value, ref, ratio});
  std::printf("{\"bench\":\"stream\",\"figure\":\"%s\",\"value\":%.4f,\"unit\":\"%s\",\"reference\":%.4f,\"ratio\":%.3f,\"target\":\"%s\"}\n",
              name.c_str(), value, unit.c_str(), ref, ratio, target.c_str());
  std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "stream_bench: %s\n", what.c_str());
  std::exit(1);
}

p2p::InfoHash parseHex(const std::string& hex) {
  p2p::InfoHash ih;
  for (std::size_t i = 0; i < 20; ++i)
    ih.bytes[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return ih;
}

// The libtorrent client in this process, set up as the engine sets up its
// readers: one per request, responsive, 16 MiB readahead.
struct InProcess {
  p2p::TorrentClientPtr c;
  p2p::TorrentHandlePtr h;
  std::int64_t offset = 0, length = 0;

  InProcess(const std::string& dir, const vtest::Torrent& t, const std::vector<std::string>& trackers) {
    fs::create_directories(dir);
    auto r = p2p::ltclient::startClient(vtest::ltseed::loopSettings(dir));
    if (r.err) fail("in-process client: " + r.err.message());
    c = r.value;
    auto a = c->add(parseHex(t.infoHash));
    if (a.err) fail("in-process add: " + a.err.message());
    h = a.value.handle;
    std::vector<std::vector<std::string>> tiers;
    for (auto& tr : trackers) tiers.push_back({tr});
    vbench::must(h->addTrackers(tiers), "add trackers");
    if (!vtest::ltseed::waitReady(*h, 120s)) fail("in-process client got no metadata");
    auto files = h->files();
    offset = (*files)[0].offset;
    length = (*files)[0].length;
  }
  ~InProcess() { c->close(); }
  std::unique_ptr<p2p::FileReader> reader() {
    auto rd = h->openReader(offset, length);
    if (rd.err) fail("openReader: " + rd.err.message());
    rd.value->setResponsive();
    rd.value->setReadahead(16 << 20);
    return std::move(rd.value);
  }
};

std::size_t readFull(p2p::FileReader& rd, char* buf, std::size_t n) {
  std::size_t got = 0;
  for (int i = 0; i < 100000 && got < n; ++i) {
    auto o = vtest::ltseed::readOnce(rd, buf + got, n - got, 60s);
    if (o.err) break;
    got += o.n;
    if (o.eof) break;
  }
  return got;
}

// nginx from Debian with a throw-away configuration, one process, serving dir.
struct Nginx {
  vtest::TempDir tmp;
  vtest::Subprocess proc;
  uint16_t port = 0;
  explicit Nginx(const std::string& dir) {
    port = vtest::freePort("127.0.0.1");
    std::string p = tmp.path();
    std::ofstream(p + "/nginx.conf")
        << "master_process off;\nworker_processes 1;\npid " << p << "/nginx.pid;\nerror_log " << p
        << "/error.log;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n  sendfile on;\n"
        << "  tcp_nopush on;\n  types { video/x-matroska mkv; }\n  default_type application/octet-stream;\n"
        << "  client_body_temp_path " << p << "/b;\n  proxy_temp_path " << p << "/p;\n  fastcgi_temp_path " << p
        << "/f;\n  uwsgi_temp_path " << p << "/u;\n  scgi_temp_path " << p << "/s;\n  server {\n    listen 127.0.0.1:"
        << port << ";\n    root " << dir << ";\n  }\n}\n";
    vtest::SpawnOptions o;
    o.stderrFile = p + "/stderr";
    proc = vtest::Subprocess({"nginx", "-p", p, "-c", p + "/nginx.conf", "-g", "daemon off;"}, o);
    for (int i = 0; i < 200 && !vtest::tcpAccepting("127.0.0.1", port); ++i) {
      if (!proc.running()) fail("nginx exited: " + vtest::readFileText(p + "/stderr") + vtest::readFileText(p + "/error.log"));
      std::this_thread::sleep_for(50ms);
    }
  }
  ~Nginx() {
    proc.signal(SIGTERM);
    if (!proc.wait(10s)) proc.kill();
  }
};

// Reads a whole reply into one reused buffer, so that the reading side costs
// the same little for both servers; body bytes per second, or 0 when short.
double readRate(int port, const std::string& target, std::uint64_t size) {
  auto st = Clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = vtest::http::buildRequest("GET", target, port);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  static std::vector<char> buf(4 << 20);
  std::string head;
  std::uint64_t got = 0;
  bool inBody = false;
  for (int i = 0; i < 10'000'000 && (!inBody || got < size); ++i) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (inBody) {
      got += static_cast<std::uint64_t>(n);
      continue;
    }
    head.append(buf.data(), static_cast<std::size_t>(n));
    auto end = head.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    if (head.compare(0, 12, "HTTP/1.1 200") != 0 ||
        head.find("\r\nContent-Length: " + std::to_string(size) + "\r\n") == std::string::npos) {
      std::fprintf(stderr, "unexpected reply: %s\n", head.substr(0, end).c_str());
      break;
    }
    inBody = true;
    got = head.size() - end - 4;
  }
  ::close(fd);
  return got == size ? static_cast<double>(size) / secs(Clock::now() - st) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t seekSize = std::stoull(argc > 1 ? argv[1] : "384") << 20;
  const std::uint64_t warmSize = std::stoull(argc > 2 ? argv[2] : "256") << 20;
  const double playSeconds = std::stod(argc > 3 ? argv[3] : "20");
  const int perPos = std::stoi(argc > 4 ? argv[4] : "4");
  const std::string parts = argc > 5 ? argv[5] : "ttfb,seek,warm";
  auto want = [&](const char* p) { return parts.find(p) != std::string::npos; };
  if (!vtest::e2e::loopbackOnly()) fail("run me inside unshare -n sh -c 'ip link set lo up; exec ...'");

  vtest::LoopbackSwarm swarm;
  const std::vector<std::string> trackers = {swarm.httpAnnounce()};

  // ---- time to first byte of a new torrent ----------------------------------
  std::vector<double> engineFirst, aria2First;
  if (want("ttfb")) {
    Engine eng;
    if (!eng.ok()) fail(eng.diagnostics());
    for (int i = 0; i < 3; ++i) {
      const auto& te = swarm.makeRandomTorrent("new-e" + std::to_string(i) + ".mkv", 256 << 10, 18, 100 + i);
      const auto& ta = swarm.makeRandomTorrent("new-a" + std::to_string(i) + ".mkv", 256 << 10, 18, 200 + i);
      swarm.addAria2Seeder(te);
      swarm.addAria2Seeder(ta);
      auto st = Clock::now();
      auto s = Stream::open(eng.port(), eng.streamTarget(te.infoHash, trackers), {}, 90s);
      const double header = secs(Clock::now() - st);
      if (s.head().status != 200 || s.read(1, 60s).size() != 1) fail("no first byte from the engine: " + s.head().error);
      engineFirst.push_back(secs(Clock::now() - st));
      std::fprintf(stderr, "new torrent %d: engine header (metadata in) after %.3f s\n", i, header);
      vtest::TempDir out;
      st = Clock::now();
      auto r = vtest::aria2Download(ta.magnet(swarm.httpAnnounce()), out.path(), swarm.nextAddress(), 90s);
      if (r.status.code != 0) fail("aria2 leecher failed: " + r.out + r.err);
      aria2First.push_back(secs(Clock::now() - st));
      std::fprintf(stderr, "new torrent %d: engine %.3f s, aria2 %.3f s\n", i, engineFirst.back(), aria2First.back());
    }
  }
  if (want("ttfb"))
    figure("ttfb_new_torrent_median", median(engineFirst), "s", median(aria2First), "<= 1 (vs aria2 leecher, one piece)");

  // ---- seeks and a steady player on a capped swarm --------------------------
  double swarmRate = 0;
  if (want("seek")) {
    auto t0 = Clock::now();
    const auto& big = swarm.makeRandomTorrent("seek.mkv", seekSize, 20, 7);
    std::vector<vtest::Seeder*> capped;
    for (int i = 0; i < 3; ++i) capped.push_back(&swarm.addAria2Seeder(big, {.uploadKiB = 1024}));
    // Each side meets seeders fresh, and starts once all three are connected:
    // a leecher that has just left skews the seeders' choking rounds against
    // the next one for several seconds.
    auto freshSeeders = [&] {
      for (auto* sd : capped) sd->restart();
    };
    std::fprintf(stderr, "made and seeded %llu MiB in %.1f s\n", static_cast<unsigned long long>(seekSize >> 20),
                 secs(Clock::now() - t0));
    // Fresh places each time, each past the previous one's readahead window:
    // upwards from 50%, downwards from 90%.
    const std::uint64_t step = 18ull << 20;
    if (seekSize / 2 + perPos * step + (16ull << 20) > seekSize / 10 * 9 - (perPos - 1) * step)
      std::fprintf(stderr, "warning: %d seeks per position overlap in %llu MiB; later seeks may find data at hand\n",
                   perPos, static_cast<unsigned long long>(seekSize >> 20));
    std::vector<std::pair<double, std::uint64_t>> places;
    for (int i = 0; i < perPos; ++i)
      places.push_back({0.5, std::min<std::uint64_t>(seekSize / 2 + i * step + 12345, seekSize - 1)});
    for (int i = 0; i < perPos; ++i)
      places.push_back({0.9, seekSize / 10 * 9 - std::min<std::uint64_t>(i * step, seekSize / 10 * 9) + 12345});
    std::vector<double> ipSeek[2], engSeek[2];
    PlayerResult ipPlay, engPlay;
    std::string buf(16 << 20, '\0');
    auto inProcess = [&] {
      freshSeeders();
      vtest::TempDir d;
      InProcess ip(d.path() + "/client", big, trackers);
      for (int i = 0; i < 300 && ip.h->counters().value.peers < 3; ++i) std::this_thread::sleep_for(100ms);
      std::fprintf(stderr, "in-process client: %lld peers\n", static_cast<long long>(ip.h->counters().value.peers));
      for (auto& [frac, pos] : places) {
        auto rd = ip.reader();
        vbench::must(rd->seek(static_cast<std::int64_t>(pos), p2p::Whence::start).err, "seek");
        auto st = Clock::now();
        auto o = vtest::ltseed::readOnce(*rd, buf.data(), 64 << 10, 60s);
        if (o.err) fail("in-process seek read: " + o.err.message());
        ipSeek[frac > 0.7].push_back(secs(Clock::now() - st));
        std::fprintf(stderr, "in-process seek to %.0f%%: %.3f s\n", frac * 100, ipSeek[frac > 0.7].back());
        // Both sides go on reading for a moment, as a player does, then drop
        // the reader (the engine: the connection) at once.
        for (auto until = Clock::now() + 500ms; Clock::now() < until;) {
          auto more = vtest::ltseed::readOnce(*rd, buf.data(), 64 << 10, 1s);
          if (more.err || more.eof) break;
        }
        rd.reset();
        std::this_thread::sleep_for(100ms);
      }
      // The capped swarm's rate: an unpaced sequential read of fresh data.
      auto rd = ip.reader();
      vbench::must(rd->seek(static_cast<std::int64_t>(seekSize / 8), p2p::Whence::start).err, "seek");
      auto u0 = ip.h->counters().value.useful;
      auto st = Clock::now();
      while (secs(Clock::now() - st) < 8) {
        auto o = vtest::ltseed::readOnce(*rd, buf.data(), 1 << 20, 30s);
        if (o.err || o.eof) break;
      }
      swarmRate = static_cast<double>(ip.h->counters().value.useful - u0) / secs(Clock::now() - st);
      std::fprintf(stderr, "capped swarm: %.2f MiB/s\n", swarmRate / 1048576);
      // The player from a quarter in.
      rd = ip.reader();
      vbench::must(rd->seek(static_cast<std::int64_t>(seekSize / 4), p2p::Whence::start).err, "seek");
      const std::size_t chunk = static_cast<std::size_t>(swarmRate * 0.85 / 4);
      ipPlay = play(playSeconds, chunk, 250ms, [&](std::size_t n) { return readFull(*rd, buf.data(), n); });
      std::fprintf(stderr, "in-process player: %d stalls, max gap %.3f s\n", ipPlay.stalls, ipPlay.maxGap);
    };
    auto throughEngine = [&] {
      freshSeeders();
      Engine eng;
      if (!eng.ok()) fail(eng.diagnostics());
      const std::string target = eng.streamTarget(big.infoHash, trackers);
      auto h = Stream::open(eng.port(), target, {}, 120s, "HEAD");
      if (h.head().status != 200) fail("engine: no metadata: " + h.head().error);
      auto ss = eng.status(big.infoHash);
      for (int i = 0; i < 300 && ss.peers < 3; ++i) {
        std::this_thread::sleep_for(100ms);
        ss = eng.status(big.infoHash);
      }
      std::fprintf(stderr, "engine: %s", ss.raw.c_str());
      for (auto& [frac, pos] : places) {
        auto st = Clock::now();
        auto s = Stream::open(eng.port(), target, {"Range: bytes=" + std::to_string(pos) + "-"}, 60s);
        if (s.head().status != 206 || s.read(1, 60s).size() != 1) fail("engine seek: " + s.head().error);
        engSeek[frac > 0.7].push_back(secs(Clock::now() - st));
        std::fprintf(stderr, "engine seek to %.0f%%: %.3f s\n", frac * 100, engSeek[frac > 0.7].back());
        for (auto until = Clock::now() + 500ms; Clock::now() < until;)
          if (s.read(64 << 10, 1s).empty()) break;
        s.close();
        std::this_thread::sleep_for(100ms);
      }
      auto s = Stream::open(eng.port(), target, {"Range: bytes=" + std::to_string(seekSize / 4) + "-"}, 60s);
      if (s.head().status != 206) fail("engine player: " + s.head().error);
      const std::size_t chunk = static_cast<std::size_t>(swarmRate * 0.85 / 4);
      engPlay = play(playSeconds, chunk, 250ms, [&](std::size_t n) { return s.read(n, 60s).size(); });
      std::fprintf(stderr, "engine player: %d stalls, max gap %.3f s\n", engPlay.stalls, engPlay.maxGap);
    };
    // Either order: the seeders' choking rounds favour neither side then.
    if (want("engine-first")) {
      throughEngine();
      inProcess();
    } else {
      inProcess();
      throughEngine();
    }
    // Means: a capped seeder answers either at once or after its next
    // one-second quota, so a median of a few seeks flips between the two.
    figure("seek_first_byte_50pct_mean", mean(engSeek[0]), "s", mean(ipSeek[0]), "<= 1.2");
    figure("seek_first_byte_90pct_mean", mean(engSeek[1]), "s", mean(ipSeek[1]), "<= 1.2");
    std::fprintf(stderr, "seek medians: 50%% engine %.3f s / in-process %.3f s; 90%% engine %.3f s / in-process %.3f s\n",
                 median(engSeek[0]), median(ipSeek[0]), median(engSeek[1]), median(ipSeek[1]));
    figure("player_stalls_over_1s", engPlay.stalls, "count", ipPlay.stalls, "0 stalls");
    figure("player_max_gap", engPlay.maxGap, "s", ipPlay.maxGap, "<= 1.2");
  }

  // ---- warm read of a complete file --------------------------------------------
  double engWarm = 0, nginxWarm = 0;
  if (want("warm")) {
    const auto& w = swarm.makeRandomTorrent("warm.mkv", warmSize, 20, 9);
    swarm.addAria2Seeder(w);
    swarm.addAria2Seeder(w);
    Engine eng;
    if (!eng.ok()) fail(eng.diagnostics());
    const std::string target = eng.streamTarget(w.infoHash, trackers);
    auto st = Clock::now();
    double cold = readRate(eng.port(), target, warmSize);
    if (cold == 0) fail("engine: the cold read of the warm file ended short");
    std::fprintf(stderr, "cold read through the engine: %.1f MiB/s (%.1f s)\n", cold / 1048576, secs(Clock::now() - st));
    Nginx ng(w.dataDir);
    for (int i = 0; i < 3; ++i) {
      engWarm = std::max(engWarm, readRate(eng.port(), target, warmSize));
      nginxWarm = std::max(nginxWarm, readRate(ng.port, "/" + w.name, warmSize));
    }
    if (engWarm == 0 || nginxWarm == 0) fail("a warm read ended short");
    figure("warm_read_rate", engWarm / 1048576, "MiB/s", nginxWarm / 1048576, ">= 0.8 (vs nginx)");
  }

  std::printf("\n%-30s %14s %14s %8s  %s\n", "figure", "value", "reference", "ratio", "target");
  for (auto& r : rows)
    std::printf("%-30s %10.3f %-5s %8.3f %-5s %8.2f  %s\n", r.name.c_str(), r.value, r.unit.c_str(), r.ref,
                r.unit.c_str(), r.ratio, r.target.c_str());
  std::printf("(ttfb reference: an aria2c leecher, process start to exit, on a one-piece torrent of 256 KiB;\n"
              " seek/player reference: the client's FileReader in this process; capped swarm %.2f MiB/s,\n"
              " player at 85%% of it; warm reference: nginx on the seeders' copy of the same %llu MiB file)\n",
              swarmRate / 1048576, static_cast<unsigned long long>(warmSize >> 20));
  return 0;
}
