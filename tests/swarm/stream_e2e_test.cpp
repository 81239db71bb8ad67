// Playback through the built binary, against real BitTorrent programs as
// seeders on loopback: what a player's page sees over HTTP, from a torrent
// named only by its info hash to the last byte, seeks, eviction and status.
//
// The engine runs with its DHT on, as users run it, so every test here needs
// the private network namespace (unshare -n) that the test scripts provide.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "tests/support/e2e_engine.hpp"
#include "tests/support/loopback_only.hpp"
#include "tests/support/media.hpp"
#include "tests/support/swarm.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vtest::e2e::Engine;
using vtest::e2e::Stream;

namespace {

using StreamE2E = vtest::LoopbackOnlyTest;

std::string headersText(const vtest::http::Response& r) {
  std::string s = std::to_string(r.status) + " " + r.reason + "\n";
  for (auto& [k, v] : r.headers) s += k + ": " + v + "\n";
  return s;
}

// The same headers, apart from the date, in the same order.
std::vector<std::pair<std::string, std::string>> withoutDate(const vtest::http::Response& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& h : r.headers) {
    std::string k = h.first;
    for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (k != "date") out.emplace_back(k, h.second);
  }
  return out;
}

}  // namespace

// Two different programs seed one torrent (each capped, so that both are
// needed for a while): HEAD, a multipart request and the whole file, all from
// peers the engine only learned of through the tracker in the request.
TEST_F(StreamE2E, TwoSeederKindsServeHeadMultipartAndTheWholeFile) {
  vtest::LoopbackSwarm swarm;
  const std::uint64_t size = 24 << 20;
  const auto& t = swarm.makeRandomTorrent("whole.mkv", size, 16, 11);
  swarm.addAria2Seeder(t, {.uploadKiB = 3072});
  swarm.addTransmissionSeeder(t, {.uploadKiB = 3072});
  Engine eng;
  ASSERT_TRUE(eng.ok()) << eng.diagnostics();
  const std::string target = eng.streamTarget(t.infoHash, {swarm.httpAnnounce()});

  // HEAD waits for the metadata like GET, then sends the headers only.
  auto head = Stream::open(eng.port(), target, {}, 120s, "HEAD");
  ASSERT_EQ(head.head().status, 200) << head.head().error << "\n" << eng.diagnostics();
  EXPECT_EQ(head.head().header("Content-Length"), std::to_string(size));
  EXPECT_EQ(head.head().header("Accept-Ranges"), "bytes");
  EXPECT_EQ(head.head().header("Cache-Control"), "no-store");
  EXPECT_EQ(head.head().header("Content-Type"), "video/x-matroska");
  EXPECT_FALSE(head.head().header("Last-Modified"));
  EXPECT_FALSE(head.head().header("ETag"));
  // Nothing follows the headers on the wire but the close.
  {
    vtest::http::Connection raw;
    ASSERT_TRUE(raw.open("127.0.0.1", eng.port()));
    ASSERT_TRUE(raw.send(vtest::http::buildRequest("HEAD", target, eng.port())));
    vtest::http::ReadOptions ro;
    ro.maxBody = 0;
    auto r = raw.readResponse(30s, ro);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(raw.readRaw(1, 3s), "") << "HEAD sent body bytes";
  }

  // Ranges out of order, one across a piece boundary, one at the very end.
  struct Part {
    std::uint64_t first, last;
  };
  const std::vector<Part> parts = {{size - 100, size - 1}, {65530, 65546}, {0, 0}, {12 << 20, (12 << 20) + 99999}};
  std::string spec = "bytes=";
  for (std::size_t i = 0; i < parts.size(); ++i)
    spec += (i ? "," : "") + std::to_string(parts[i].first) + "-" + std::to_string(parts[i].last);
  auto mp = vtest::http::get(eng.port(), target, {"Range: " + spec}, 120s);
  ASSERT_EQ(mp.status, 206) << headersText(mp) << mp.error;
  auto ctype = mp.header("Content-Type").value_or("");
  const std::string pre = "multipart/byteranges; boundary=";
  ASSERT_EQ(ctype.rfind(pre, 0), 0u) << ctype;
  const std::string boundary = ctype.substr(pre.size());
  EXPECT_EQ(boundary.size(), 60u);
  std::string want;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    want += (i ? "\r\n--" : "--") + boundary + "\r\n";
    want += "Content-Range: bytes " + std::to_string(parts[i].first) + "-" + std::to_string(parts[i].last) + "/" +
            std::to_string(size) + "\r\nContent-Type: video/x-matroska\r\n\r\n";
    want += vtest::randomBytes(t.seed, parts[i].first, parts[i].last - parts[i].first + 1);
  }
  want += "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(mp.header("Content-Length"), std::to_string(want.size()));
  EXPECT_TRUE(mp.body == want) << "multipart body differs (" << mp.body.size() << " vs " << want.size() << " bytes)";

  // The whole file, watching the swarm while it comes.
  auto get = Stream::open(eng.port(), target, {}, 120s);
  ASSERT_EQ(get.head().status, 200) << get.head().error;
  EXPECT_EQ(withoutDate(get.head()), withoutDate(head.head())) << headersText(get.head()) << headersText(head.head());
  std::string body;
  long long maxSeeds = 0;
  for (int i = 0; i < 10000 && body.size() < size; ++i) {
    std::string chunk = get.read(1 << 20, 120s);
    if (chunk.empty()) break;
    body += chunk;
    maxSeeds = std::max(maxSeeds, eng.status(t.infoHash).seeds);
  }
  ASSERT_EQ(body.size(), size) << eng.diagnostics();
  EXPECT_EQ(vtest::sha256Hex(body), vtest::sha256File(t.contentPath()));
  EXPECT_EQ(maxSeeds, 2) << "both seeders should have been connected while the file came";
  auto st = eng.status(t.infoHash);
  EXPECT_TRUE(st.known && st.info) << st.raw;
  EXPECT_GE(st.read, static_cast<long long>(size)) << st.raw;

  auto ex = eng.stop();
  ASSERT_TRUE(ex);
  EXPECT_TRUE(ex->exited && ex->code == 0);
  EXPECT_FALSE(fs::exists(eng.cacheDir())) << "the cache folder outlived the stop";
}

// A player that jumps to 90% of a large file gets those bytes long before the
// file's start has come: the read position, not the file's order, decides.
TEST_F(StreamE2E, RangeNearTheEndIsServedBeforeTheStartHasDownloaded) {
  vtest::LoopbackSwarm swarm;
  const std::uint64_t size = 256ull << 20;
  const auto& t = swarm.makeRandomTorrent("big.mkv", size, 20, 23);
  swarm.addAria2Seeder(t, {.uploadKiB = 3072});
  Engine eng;
  ASSERT_TRUE(eng.ok()) << eng.diagnostics();
  const std::string target = eng.streamTarget(t.infoHash, {swarm.httpAnnounce(), swarm.udpAnnounce()});

  const std::uint64_t at = size / 10 * 9 + 4321, len = 1 << 20;
  auto s = Stream::open(eng.port(), target,
                        {"Range: bytes=" + std::to_string(at) + "-" + std::to_string(at + len - 1)}, 120s);
  ASSERT_EQ(s.head().status, 206) << s.head().error << "\n" << eng.diagnostics();
  EXPECT_EQ(s.head().header("Content-Range"),
            "bytes " + std::to_string(at) + "-" + std::to_string(at + len - 1) + "/" + std::to_string(size));
  std::string got = s.read(len, 180s);
  auto st = eng.status(t.infoHash);
  ASSERT_EQ(got.size(), len) << eng.diagnostics();
  RecordProperty("read_when_served", std::to_string(st.read));
  EXPECT_TRUE(got == vtest::randomBytes(t.seed, at, len)) << "wrong bytes at 90%";
  // At 3 MiB/s the whole file takes well over a minute; what came so far is
  // the range and its readahead, not the file from its start.
  EXPECT_TRUE(st.known && st.info) << st.raw;
  EXPECT_GE(st.read, static_cast<long long>(len)) << st.raw;
  EXPECT_LT(st.read, static_cast<long long>(size / 4)) << st.raw;

  // The start is still there to be had, and right.
  auto start = vtest::http::get(eng.port(), target, {"Range: bytes=0-65535"}, 120s);
  ASSERT_EQ(start.status, 206) << start.error;
  EXPECT_TRUE(start.body == vtest::randomBytes(t.seed, 0, 65536));
}

// With one torrent kept, a request for another drops the one being streamed:
// its reply ends short of its length, the connection closes and its data is
// deleted. Status follows the torrent through its life.
TEST_F(StreamE2E, EvictionEndsTheRunningStreamShortAndStatusFollows) {
  vtest::LoopbackSwarm swarm;
  const std::uint64_t sizeA = 64 << 20, sizeB = 3 << 20;
  const auto& a = swarm.makeRandomTorrent("first.mkv", sizeA, 18, 31);
  const auto& b = swarm.makeRandomTorrent("second.mp4", sizeB, 16, 37);
  Engine eng({"-keep", "1"});
  ASSERT_TRUE(eng.ok()) << eng.diagnostics();

  const std::string absent = "{\"known\":false}\n";
  EXPECT_EQ(eng.status(a.infoHash).raw, absent);

  // Asked for before anyone seeds it: known, no metadata, nothing read.
  const std::string targetA = eng.streamTarget(a.infoHash, {swarm.httpAnnounce()});
  auto pending = std::async(std::launch::async, [&] { return Stream::open(eng.port(), targetA, {}, 150s); });
  auto st = eng.waitStatus(a.infoHash, [](auto& s) { return s.known; }, 30s);
  ASSERT_TRUE(st.known) << st.raw;
  EXPECT_FALSE(st.info) << st.raw;
  EXPECT_EQ(st.peers, 0) << st.raw;
  EXPECT_EQ(st.read, 0) << st.raw;

  // A seeder arrives; it learns of the engine from the tracker and connects.
  swarm.addAria2Seeder(a, {.uploadKiB = 1024});
  Stream sa = pending.get();
  ASSERT_EQ(sa.head().status, 200) << sa.head().error << "\n" << eng.diagnostics();
  ASSERT_EQ(sa.length(), sizeA);
  std::string first = sa.read(256 << 10, 60s);
  ASSERT_EQ(first.size(), 256u << 10);
  EXPECT_TRUE(first == vtest::randomBytes(a.seed, 0, first.size()));
  st = eng.status(a.infoHash);
  EXPECT_TRUE(st.known && st.info) << st.raw;
  EXPECT_EQ(st.peers, 1) << st.raw;
  EXPECT_EQ(st.seeds, 1) << st.raw;
  const long long read1 = st.read;
  EXPECT_GE(read1, static_cast<long long>(first.size())) << st.raw;
  st = eng.waitStatus(a.infoHash, [&](auto& s) { return s.read > read1 + (1 << 20); }, 30s);
  EXPECT_GT(st.read, read1 + (1 << 20)) << "no progress while streaming: " << st.raw;
  ASSERT_TRUE(fs::exists(eng.cacheDir() + "/first.mkv"));

  // Torrent B evicts A.
  swarm.addAria2Seeder(b);
  auto rb = vtest::http::get(eng.port(), eng.streamTarget(b.infoHash, {swarm.httpAnnounce()}), {}, 120s);
  ASSERT_EQ(rb.status, 200) << rb.error << "\n" << eng.diagnostics();
  EXPECT_EQ(rb.header("Content-Type"), "video/mp4");
  EXPECT_TRUE(rb.body.size() == sizeB && rb.body == vtest::randomBytes(b.seed, 0, sizeB));

  std::string rest = sa.readRest(60s);
  RecordProperty("evicted_body_bytes", std::to_string(sa.received()));
  EXPECT_LT(sa.received(), sizeA) << "A's body should have ended short";
  EXPECT_TRUE(sa.waitClosed(10s)) << "the connection should close after a short body";
  EXPECT_TRUE(rest == vtest::randomBytes(a.seed, first.size(), rest.size())) << "bytes before the cut are wrong";
  EXPECT_FALSE(fs::exists(eng.cacheDir() + "/first.mkv")) << "A's data outlived its eviction";
  EXPECT_TRUE(fs::exists(eng.cacheDir() + "/second.mp4"));
  EXPECT_EQ(eng.status(a.infoHash).raw, absent);
  st = eng.status(b.infoHash);
  EXPECT_TRUE(st.known && st.info) << st.raw;
  EXPECT_GE(st.read, static_cast<long long>(sizeB)) << st.raw;
}

// A real video: a player (ffmpeg itself, speaking HTTP with its own range
// requests) decodes it from the engine without an error, and seeks answered
// out of order carry the right bytes.
TEST_F(StreamE2E, VideoDecodesThroughTheEngineAndSeeksAreExact) {
  vtest::LoopbackSwarm swarm;
  const auto& t = swarm.makeVideoTorrent("clip.mp4", {.seconds = 4, .width = 640, .height = 360}, 15);
  const std::string src = vtest::readFileRange(t.contentPath(), 0, 1 << 30);
  ASSERT_GT(src.size(), 64u << 10) << "the video is too small for seeks to mean much";
  swarm.addAria2Seeder(t, {.uploadKiB = 256});
  Engine eng;
  ASSERT_TRUE(eng.ok()) << eng.diagnostics();
  const std::string target = eng.streamTarget(t.infoHash, {swarm.httpAnnounce()});

  for (double frac : {0.8, 0.1, 0.5}) {
    const std::uint64_t at = static_cast<std::uint64_t>(frac * static_cast<double>(src.size()));
    const std::uint64_t len = std::min<std::uint64_t>(32 << 10, src.size() - at);
    auto r = vtest::http::get(eng.port(), target,
                              {"Range: bytes=" + std::to_string(at) + "-" + std::to_string(at + len - 1)}, 120s);
    ASSERT_EQ(r.status, 206) << frac << ": " << r.error;
    EXPECT_EQ(r.header("Content-Type"), "video/mp4");
    EXPECT_TRUE(r.body == src.substr(at, len)) << "wrong bytes at " << frac;
  }

  const std::string url = "http://127.0.0.1:" + std::to_string(eng.port()) + target;
  auto probe = vtest::run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", url}, 120s);
  ASSERT_EQ(probe.status.code, 0) << probe.err;
  EXPECT_EQ(probe.out, "h264\naac\n") << probe.err;
  auto dec = vtest::run({"ffmpeg", "-nostdin", "-v", "error", "-i", url, "-f", "null", "-"}, 180s);
  EXPECT_FALSE(dec.timedOut);
  EXPECT_EQ(dec.status.code, 0) << dec.err;
  EXPECT_EQ(dec.err, "") << "decoder complained";

  auto whole = vtest::http::get(eng.port(), target, {}, 120s);
  ASSERT_EQ(whole.status, 200) << whole.error;
  EXPECT_EQ(vtest::sha256Hex(whole.body), vtest::sha256Hex(src));
}
