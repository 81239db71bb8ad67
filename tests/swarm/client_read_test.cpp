// The libtorrent client against in-process seeders and opentracker: metadata,
// reads, layout, drops. Run inside a network namespace with only loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include <libtorrent/peer_info.hpp>

#include "p2p/lt/want_plan.hpp"
#include "tests/support/media.hpp"
#include "tests/swarm/client_support.hpp"

namespace fs = std::filesystem;
using namespace vtest::ltseed;
using namespace std::chrono_literals;

namespace {

struct Client {
  std::string dir;
  p2p::TorrentClientPtr c;
  explicit Client(const std::string& scratch) : dir(scratch + "/root/p2p") {
    fs::create_directories(dir);
    auto r = p2p::ltclient::startClient(loopSettings(dir));
    if (r.err) throw std::runtime_error(r.err.message());
    c = r.value;
  }
  ~Client() {
    if (c) c->close();
  }
  p2p::TorrentHandlePtr addReady(const Swarm& s) {
    auto r = c->add(toIh(s.t));
    EXPECT_FALSE(r.err) << r.err.message();
    if (r.err) return nullptr;
    EXPECT_TRUE(r.value.isNew);
    EXPECT_FALSE(r.value.handle->addTrackers(s.tiers()));
    EXPECT_TRUE(waitReady(*r.value.handle)) << "no metadata";
    return r.value.handle;
  }
};

std::string readFile(p2p::TorrentHandle& h, const p2p::TorrentFile& f, std::string* err) {
  auto r = h.openReader(f.offset, f.length);
  if (r.err) {
    *err = r.err.message();
    return {};
  }
  r.value->setResponsive();
  r.value->setReadahead(16 << 20);
  return readAll(*r.value, err);
}

// One seeder on 127.0.0.2 of a one-file torrent that the client has read
// through once: the pieces are then at hand, and a test times nothing of the
// download.
struct Fetched {
  Swarm s;
  std::optional<Client> cl;
  p2p::TorrentHandlePtr h;
};

void fetchWhole(Fetched& f, const std::string& name, std::int64_t size, int pieceLength) {
  f.s.t = makeTorrent(f.s.scratch + "/src", name, {{"", size}}, pieceLength);
  f.s.start({{"127.0.0.2"}});
  f.cl.emplace(f.s.scratch);
  f.h = f.cl->addReady(f.s);
  ASSERT_TRUE(f.h);
  std::string err;
  ASSERT_EQ(readFile(*f.h, (*f.h->files())[0], &err).size(), static_cast<std::size_t>(size)) << err;
}

}  // namespace

TEST(ClientRead, MetadataFromTrackerThenWholeFileMatchesSource) {
  Swarm s;
  s.t = makeTorrent(s.scratch + "/src", "movie.mkv", {{"", 6 * 1024 * 1024 + 12345}}, 256 * 1024);
  s.start({{"127.0.0.2"}});
  Client cl(s.scratch);
  auto h = cl.addReady(s);
  ASSERT_TRUE(h);

  auto meta = h->metadata();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->name, "movie.mkv");
  auto files = h->files();
  ASSERT_TRUE(files);
  EXPECT_EQ(files.get(), h->files().get()) << "the same list each time";
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].path, "movie.mkv");
  EXPECT_EQ((*files)[0].length, 6 * 1024 * 1024 + 12345);
  EXPECT_EQ((*files)[0].offset, 0);
  EXPECT_FALSE(h->skip((*files)[0]));

  std::string err;
  auto bytes = readFile(*h, (*files)[0], &err);
  ASSERT_EQ(err, "");
  EXPECT_EQ(vtest::sha256Hex(bytes), vtest::sha256File(s.t.dataDir + "/movie.mkv"));
  // The data lies where eviction will look for it.
  EXPECT_EQ(vtest::sha256File(cl.dir + "/" + meta->name), vtest::sha256Hex(bytes));

  auto c = h->counters();
  ASSERT_FALSE(c.err);
  EXPECT_GE(c.value.useful, (*files)[0].length);
  EXPECT_LE(c.value.useful, s.t.info->total_size());
  EXPECT_LE(c.value.seeds, c.value.peers);
  EXPECT_EQ(cl.c->lookup(toIh(s.t)), h);

  // Held already: the same handle, not new.
  auto again = cl.c->add(toIh(s.t));
  ASSERT_FALSE(again.err);
  EXPECT_FALSE(again.value.isNew);
  EXPECT_EQ(again.value.handle, h);
  EXPECT_TRUE(cl.c->close().empty());
}

TEST(ClientRead, MultiFileTwoReadersOnSkippedFilesAndLayout) {
  Swarm s;
  s.t = makeTorrent(s.scratch + "/src", "pack",
                    {{"a/one.bin", 3 * 1024 * 1024 + 7}, {"empty.dat", 0}, {"b/two.mkv", 5 * 1024 * 1024 + 99}},
                    256 * 1024);
  s.start({{"127.0.0.2"}, {"127.0.0.3"}});
  Client cl(s.scratch);
  auto h = cl.addReady(s);
  ASSERT_TRUE(h);
  auto files = h->files();
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].path, "a/one.bin");
  EXPECT_EQ((*files)[1].path, "empty.dat");
  EXPECT_EQ((*files)[2].path, "b/two.mkv");
  EXPECT_EQ((*files)[2].offset, (*files)[0].length);
  for (auto& f : *files) EXPECT_FALSE(h->skip(f));

  std::string e1, e2, d1, d2;
  std::thread t1([&] { d1 = readFile(*h, (*files)[0], &e1); });
  std::thread t2([&] { d2 = readFile(*h, (*files)[2], &e2); });
  t1.join();
  t2.join();
  ASSERT_EQ(e1, "");
  ASSERT_EQ(e2, "");
  EXPECT_EQ(vtest::sha256Hex(d1), vtest::sha256File(s.t.dataDir + "/pack/a/one.bin"));
  EXPECT_EQ(vtest::sha256Hex(d2), vtest::sha256File(s.t.dataDir + "/pack/b/two.mkv"));
  EXPECT_EQ(slurp(cl.dir + "/pack/b/two.mkv"), d2);
  EXPECT_TRUE(fs::exists(cl.dir + "/pack/empty.dat"));

  // An empty file reads as end of file at once.
  auto r = h->openReader((*files)[1].offset, 0);
  ASSERT_FALSE(r.err);
  char c;
  auto o = readOnce(*r.value, &c, 1);
  EXPECT_FALSE(o.err);
  EXPECT_EQ(o.n, 0u);
  EXPECT_TRUE(o.eof);
}

TEST(ClientRead, ReaderInTheMiddleGetsItsBytesBeforeTheFront) {
  Swarm s;
  const std::int64_t size = 64ll << 20;
  s.t = makeTorrent(s.scratch + "/src", "big.mkv", {{"", size}}, 1 << 20);
  s.start({{"127.0.0.2", 2 << 20}});  // 2 MiB/s: the whole file would take 32 s
  Client cl(s.scratch);
  auto h = cl.addReady(s);
  ASSERT_TRUE(h);
  auto r = h->openReader(0, size);
  ASSERT_FALSE(r.err);
  r.value->setReadahead(4 << 20);
  auto pos = r.value->seek(size / 2 + 12345, p2p::Whence::start);
  ASSERT_FALSE(pos.err);
  EXPECT_EQ(pos.value, size / 2 + 12345);
  std::string buf(64 * 1024, '\0');
  auto o = readOnce(*r.value, buf.data(), buf.size());
  ASSERT_FALSE(o.err) << o.err.message();
  ASSERT_GT(o.n, 0u);
  auto src = slurp(s.t.dataDir + "/big.mkv");
  EXPECT_EQ(buf.substr(0, o.n), src.substr(size / 2 + 12345, o.n));
  // Only a little of the file has arrived: the front was not fetched first.
  auto c = h->counters();
  ASSERT_FALSE(c.err);
  EXPECT_LT(c.value.useful, size / 4);
  // Seek from the end and from the current position.
  EXPECT_EQ(r.value->seek(-10, p2p::Whence::end).value, size - 10);
  EXPECT_EQ(r.value->seek(4, p2p::Whence::current).value, size - 6);
  EXPECT_TRUE(r.value->seek(-1, p2p::Whence::start).err);
}

TEST(ClientRead, DropFailsAWaitingReadAndLaterCalls) {
  Swarm s;
  const std::int64_t size = 16ll << 20;
  s.t = makeTorrent(s.scratch + "/src", "slow.bin", {{"", size}}, 1 << 20);
  s.start({{"127.0.0.2", 16 * 1024}});  // far too slow to deliver the read's piece
  Client cl(s.scratch);
  auto h = cl.addReady(s);
  ASSERT_TRUE(h);
  auto files = h->files();
  auto r = h->openReader(0, size);
  ASSERT_FALSE(r.err);
  ASSERT_FALSE(r.value->seek(size - 100, p2p::Whence::start).err);
  std::string buf(100, '\0');
  auto p = std::make_shared<std::promise<ReadOutcome>>();
  auto f = p->get_future();
  r.value->asyncRead(buf.data(), buf.size(), [p](p2p::Error e, std::size_t n, bool eof) { p->set_value({e, n, eof, true}); });
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(cl.c->drop(h));
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  auto o = f.get();
  EXPECT_TRUE(o.err);
  EXPECT_EQ(cl.c->lookup(toIh(s.t)), nullptr);

  // Every later call on the handle fails, and nothing crashes.
  EXPECT_FALSE(h->metadata());
  EXPECT_FALSE(h->files());
  EXPECT_TRUE(h->counters().err);
  EXPECT_TRUE(h->openReader(0, 10).err);
  EXPECT_TRUE(h->addTrackers(s.tiers()));
  EXPECT_TRUE(h->skip((*files)[0]));
  EXPECT_FALSE(cl.c->drop(h)) << "a second drop is harmless";
  auto o2 = readOnce(*r.value, buf.data(), buf.size());
  EXPECT_TRUE(o2.err);
  r.value->close();
  r.value->close();
}

TEST(ClientRead, AddAgainAfterDeletingTheDataDownloadsAgain) {
  Swarm s;
  s.t = makeTorrent(s.scratch + "/src", "again.bin", {{"", 3 * 1024 * 1024 + 5}}, 256 * 1024);
  s.start({{"127.0.0.2"}});
  Client cl(s.scratch);
  auto want = vtest::sha256File(s.t.dataDir + "/again.bin");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto h = cl.addReady(s);
    ASSERT_TRUE(h);
    auto files = h->files();
    std::string err;
    auto bytes = readFile(*h, (*files)[0], &err);
    ASSERT_EQ(err, "");
    EXPECT_EQ(vtest::sha256Hex(bytes), want);
    EXPECT_GE(h->counters().value.useful, (*files)[0].length) << "fetched again, not taken from a record";
    ASSERT_FALSE(cl.c->drop(h));
    // Safe right after drop: nothing writes there any more.
    std::error_code ec;
    fs::remove(cl.dir + "/again.bin", ec);
    EXPECT_FALSE(ec) << ec.message();
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(cl.dir + "/again.bin")) << "re-created after the drop returned";
  }
}

TEST(ClientRead, CorruptSeederPiecesFailTheirCheckAndAreReadRightAfterwards) {
  Swarm s;
  const std::int64_t size = 4ll << 20, pl = 256 * 1024;
  s.t = makeTorrent(s.scratch + "/src", "c.bin", {{"", size}}, static_cast<int>(pl));
  // The liar is fast, the honest seeder slow: bad pieces surely arrive.
  s.start({{"127.0.0.2", 0, true}, {"127.0.0.3", 256 * 1024}});
  Client cl(s.scratch);
  auto h = cl.addReady(s);
  ASSERT_TRUE(h);
  const auto src = slurp(s.t.dataDir + "/c.bin");
  auto files = h->files();
  std::string err;
  auto first = readFile(*h, (*files)[0], &err);  // may serve bytes before their check
  ASSERT_EQ(err, "");
  ASSERT_EQ(first.size(), src.size());

  std::vector<int> failed;
  for (int i = 0; i < 300 && failed.empty(); ++i) {
    failed = p2p::ltclient::failedPieces(*h);
    if (failed.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(failed.empty()) << "no piece failed its check: the liar's bytes never arrived";
  std::sort(failed.begin(), failed.end());
  failed.erase(std::unique(failed.begin(), failed.end()), failed.end());
  for (int p : failed) ASSERT_TRUE(p >= 0 && p < size / pl) << p;

  // Pieces that failed are fetched again while a reader wants them (the
  // first reader is closed, so nothing does until one reads there again).
  // The liar may win a refetch before it is banned; reading again wants the
  // piece again, and soon only the honest seeder answers.
  for (int p : failed) {
    SCOPED_TRACE(p);
    std::string bytes;
    const auto want = src.substr(static_cast<std::size_t>(p * pl), static_cast<std::size_t>(pl));
    for (int tries = 0; tries < 60 && bytes != want; ++tries) {
      if (tries) std::this_thread::sleep_for(500ms);
      auto r = h->openReader(p * pl, pl);
      ASSERT_FALSE(r.err);
      bytes = readAll(*r.value, &err);
      ASSERT_EQ(err, "");
    }
    EXPECT_TRUE(bytes == want) << "a failed piece was not fetched again";
  }
  // Once every piece passed its check, the whole file reads right.
  std::string bytes;
  for (int tries = 0; tries < 60 && bytes != src; ++tries) {
    if (tries) std::this_thread::sleep_for(500ms);
    bytes = readFile(*h, (*files)[0], &err);
    ASSERT_EQ(err, "");
  }
  EXPECT_TRUE(bytes == src);
  EXPECT_TRUE(slurp(cl.dir + "/c.bin") == src);
  RecordProperty("pieces_failed", static_cast<int>(failed.size()));
}

// A liar sends every piece wrong; it is banned at its first failure, and
// pieces already on their way fail after it. One-block pieces: a piece's
// check reads the write buffer, so its block's write can complete after the
// failure. From the moment a piece fails nothing of it is readable, so reads
// waiting on it get only the refetch from the honest seeder that comes later.
// One liar only: a second one could refetch a failed piece, and its bytes,
// written after the clear, would rightly be readable.
TEST(ClientRead, FailedPieceIsNotReadUntilFetchedAgain) {
  Swarm s;
  const std::int64_t size = 8ll << 20, pl = 16 * 1024;
  s.t = makeTorrent(s.scratch + "/src", "f.bin", {{"", size}}, static_cast<int>(pl));
  s.start({{"127.0.0.2", 0, true}});
  Client cl(s.scratch);
  auto h = cl.addReady(s);
  ASSERT_TRUE(h);
  const auto src = slurp(s.t.dataDir + "/f.bin");
  {
    // Wants the whole file at once, so the liar sends as much as it can
    // before its first failure. The read may never be served: piece 0 may
    // not come before the ban.
    auto r = h->openReader(0, size);
    ASSERT_FALSE(r.err);
    r.value->setReadahead(size);
    char c;
    r.value->asyncRead(&c, 1, [](p2p::Error, std::size_t, bool) {});
    for (int i = 0; i < 300 && (h->counters().value.peers > 0 || p2p::ltclient::failedPieces(*h).empty()); ++i)
      std::this_thread::sleep_for(100ms);
    ASSERT_EQ(h->counters().value.peers, 0) << "the liar was not banned";
    r.value->close();
  }
  auto failed = p2p::ltclient::failedPieces(*h);
  ASSERT_FALSE(failed.empty());
  std::sort(failed.begin(), failed.end());
  failed.erase(std::unique(failed.begin(), failed.end()), failed.end());
  // No peer is left: nothing refetched them, and the failed data is not served.
  for (int p : failed)
    for (std::int64_t b = 0; b < pl; b += 16 * 1024)
      EXPECT_EQ(p2p::ltclient::readableBytes(*h, p * pl + b, 16 * 1024), 0) << "piece " << p << " block " << b / 16384;

  // A read waiting on each failed piece, then the honest seeder.
  struct Wait {
    std::string buf = std::string(256 * 1024, '\0');
    std::promise<ReadOutcome> done;
    std::unique_ptr<p2p::FileReader> r;  // closed first
  };
  std::vector<std::unique_ptr<Wait>> waits;
  for (int p : failed) {
    auto& w = *waits.emplace_back(std::make_unique<Wait>());
    auto r = h->openReader(p * pl, pl);
    ASSERT_FALSE(r.err);
    w.r = std::move(r.value);
    w.r->asyncRead(w.buf.data(), w.buf.size(),
                   [&w](p2p::Error e, std::size_t n, bool eof) { w.done.set_value({e, n, eof, true}); });
  }
  s.seed({"127.0.0.3"});
  for (std::size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(failed[i]);
    auto f = waits[i]->done.get_future();
    if (f.wait_for(120s) != std::future_status::ready) {
      waits[i]->r->cancel();
      ADD_FAILURE() << "not fetched again";
      continue;
    }
    auto o = f.get();
    ASSERT_FALSE(o.err) << o.err.message();
    ASSERT_GT(o.n, 0u);
    EXPECT_TRUE(waits[i]->buf.substr(0, o.n) == src.substr(static_cast<std::size_t>(failed[i] * pl), o.n))
        << "a read waiting on a failed piece got its failed bytes";
  }
  RecordProperty("pieces_failed", static_cast<int>(failed.size()));
}

// A peer sending slower than a block per silence limit is live: the bytes
// it sends count, not whole blocks. Each seeder here is the only one that
// has the file.
TEST(ClientRead, SlowOnlySeederIsKeptWhileItsFirstBlockTrickles) {
  for (int kib : {2, 4, 64}) {
    SCOPED_TRACE(std::to_string(kib) + " KiB/s");
    Swarm s;
    const std::int64_t size = 1 << 20;
    s.t = makeTorrent(s.scratch + "/src", "slow.bin", {{"", size}}, 64 * 1024);
    s.start({{"127.0.0.2", kib * 1024}});
    Client cl(s.scratch);
    auto h = cl.addReady(s);
    ASSERT_TRUE(h);
    const auto src = slurp(s.t.dataDir + "/slow.bin");
    auto r = h->openReader(0, size);
    ASSERT_FALSE(r.err);
    std::string buf(16 * 1024, '\0');
    auto o = readOnce(*r.value, buf.data(), buf.size(), 90s);
    ASSERT_FALSE(o.err) << o.err.message();
    ASSERT_EQ(o.n, buf.size());
    EXPECT_TRUE(buf == src.substr(0, buf.size()));
    // One connection carried all of it: a peer let go and dialled again
    // counts from zero, and its partial block is lost.
    std::vector<libtorrent::peer_info> peers;
    p2p::ltclient::nativeHandle(*h).get_peer_info(peers);
    ASSERT_EQ(peers.size(), 1u) << "the seeder is not connected";
    EXPECT_GE(peers[0].total_download, static_cast<std::int64_t>(buf.size())) << "the seeder was let go on the way";
  }
}

// A peer that keeps the second block of every piece it is asked for, for
// good, while it answers the others: it never falls silent, so its requests
// never time out, and libtorrent asks a second peer for a deadline block
// only once it has timed a deadline piece, which it cannot while every one
// waits. A seeder that sends everything joins once the keeper holds a block
// of the piece the reader waits for; the reader must get the whole file.
TEST(ClientRead, PeerKeepingABlockForGoodDoesNotStopTheReader) {
  Swarm s;
  const std::int64_t size = 4ll << 20, pl = 64 * 1024;
  s.t = makeTorrent(s.scratch + "/src", "held.bin", {{"", size}}, static_cast<int>(pl));
  SeedOptions keeper{"127.0.0.2", 24 * 1024};
  keeper.answers = [](int, int start) { return start != 16 * 1024; };
  s.start({keeper});
  Client cl(s.scratch);
  auto h = cl.addReady(s);
  ASSERT_TRUE(h);
  const auto src = slurp(s.t.dataDir + "/held.bin");
  auto r = h->openReader(0, size);
  ASSERT_FALSE(r.err);
  r.value->setReadahead(size);
  std::string err;
  auto reading = std::async(std::launch::async, [&] { return readAll(*r.value, &err); });
  for (int i = 0; i < 300 && s.seeders[0]->uploaded() < 2 * 16 * 1024; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GE(s.seeders[0]->uploaded(), 2 * 16 * 1024) << "the keeper sent nothing";
  auto& full = s.seed({"127.0.0.3", 1 << 20});
  ASSERT_EQ(reading.wait_for(180s), std::future_status::ready) << "the reader is still stuck";
  auto bytes = reading.get();
  ASSERT_EQ(err, "") << "the reader stopped after " << bytes.size() << " bytes; the full seeder sent "
                     << full.uploaded();
  EXPECT_TRUE(bytes == src);
}

// A reply of many parts is a seek and a read per part through one reader.
// Parts that stay inside the reader's window slide it like a plain stream
// would; they must not place it anew (and rewrite priorities and a
// deadline) at each part. The count of libtorrent calls is what a swarm
// feels.
TEST(ClientRead, ManyPartsInOrderSlideTheWindowWithoutChurn) {
  const std::int64_t size = 8ll << 20, pl = 64 * 1024;
  Fetched f;
  ASSERT_NO_FATAL_FAILURE(fetchWhole(f, "parts.bin", size, static_cast<int>(pl)));
  const auto& h = f.h;
  const auto src = slurp(f.s.t.dataDir + "/parts.bin");

  auto r = h->openReader(0, size);
  ASSERT_FALSE(r.err);
  r.value->setReadahead(16 << 20);
  const auto before = p2p::ltclient::wantCalls(*h);
  constexpr int kParts = 5000;
  const std::int64_t step = size / kParts;
  std::string buf(100, '\0');
  int wrong = 0;
  for (int i = 0; i < kParts; ++i) {
    ASSERT_FALSE(r.value->seek(i * step, p2p::Whence::start).err);
    auto o = readOnce(*r.value, buf.data(), buf.size());
    ASSERT_FALSE(o.err) << o.err.message();
    wrong += buf.compare(0, o.n, src, static_cast<std::size_t>(i * step), o.n) != 0;
  }
  EXPECT_EQ(wrong, 0);
  const auto after = p2p::ltclient::wantCalls(*h);
  const auto priorities = after.priorities - before.priorities, deadlines = after.deadlines - before.deadlines,
             resets = after.resets - before.resets, clears = after.clears - before.clears;
  RecordProperty("priority_calls", std::to_string(priorities));
  RecordProperty("deadline_calls", std::to_string(deadlines));
  RecordProperty("reset_calls", std::to_string(resets));
  // At most one change, one deadline and one reset per piece the window's
  // front passes, and one placement (with its front's deadlines): the only
  // one that cancels what peers were asked for.
  EXPECT_LE(priorities, size / pl + 2);
  EXPECT_LE(deadlines, size / pl + p2p::ltclient::kMaxFrontPieces);
  EXPECT_LE(resets, size / pl + 1);
  EXPECT_EQ(clears, 1);

  // A jump out of the window still ends its wants at once, and the read
  // there places it anew, cancelling the old position's requests.
  ASSERT_FALSE(r.value->seek(0, p2p::Whence::start).err);
  EXPECT_EQ(p2p::ltclient::wantCalls(*h).priorities, after.priorities + 1) << "a seek out of the window kept it";
  ASSERT_FALSE(readOnce(*r.value, buf.data(), buf.size()).err);
  EXPECT_EQ(p2p::ltclient::wantCalls(*h).clears, after.clears + 1) << "a window placed anew kept the old requests";
}

// A reader's front of deadlines stays short (512 KiB: two 256 KiB pieces,
// the farther 100 ms out) until it has streamed 8 MiB from where its window
// was placed, then reaches 4 MiB (the 16th piece, 1.5 s out); a seek places
// the window anew with the short front again.
TEST(ClientRead, SteadyReaderGetsTheLongerFrontAndASeekTheShortOne) {
  const std::int64_t size = 16ll << 20, pl = 256 * 1024;
  Fetched f;
  ASSERT_NO_FATAL_FAILURE(fetchWhole(f, "steady.bin", size, static_cast<int>(pl)));
  const auto& h = f.h;
  auto r = h->openReader(0, size);
  ASSERT_FALSE(r.err);
  r.value->setReadahead(16 << 20);
  std::string buf(64 * 1024, '\0');
  // Reads until the position is at least `until`; the farthest front any of
  // the reads set.
  auto readTo = [&](std::int64_t until) {
    int farthest = -1;
    for (int i = 0; i < 1000 && r.value->seek(0, p2p::Whence::current).value < until; ++i) {
      auto o = readOnce(*r.value, buf.data(), buf.size());
      EXPECT_FALSE(o.err) << o.err.message();
      if (o.err || o.n == 0) break;
      farthest = std::max(farthest, p2p::ltclient::wantCalls(*h).lastFrontMs);
    }
    return farthest;
  };
  // The window follows the position a read ends at: the read that ends 8 MiB
  // in grows the front, so the first leg stops one read short of it.
  EXPECT_EQ(readTo((8ll << 20) - static_cast<std::int64_t>(buf.size())), 100)
      << "a reader that had just begun got the longer front";
  EXPECT_EQ(readTo(12ll << 20), 1500) << "a reader 8 MiB in kept the short front";
  ASSERT_FALSE(r.value->seek(1 << 20, p2p::Whence::start).err);
  EXPECT_EQ(readTo((1 << 20) + 1), 100) << "a seek kept the longer front";
  r.value->close();
}

// After close() returns, the read it raced with has either called back
// already or never will, and its buffer is no longer written: the caller may
// free it at once. Races close() against reads finishing on the pool.
TEST(ClientRead, ReaderCloseLeavesNoCallbackOrCopyBehind) {
  const std::int64_t size = 8ll << 20;
  Fetched f;
  ASSERT_NO_FATAL_FAILURE(fetchWhole(f, "r.bin", size, 256 * 1024));
  const auto& h = f.h;

  struct Round {
    std::atomic<int> started{0}, finished{0}, late{0};
    std::atomic<bool> closed{false};
    std::vector<char> buf = std::vector<char>(64 * 1024);
  };
  constexpr int kRounds = 300;
  std::vector<std::unique_ptr<Round>> rounds;
  int midFlight = 0;
  for (int i = 0; i < kRounds; ++i) {
    auto& r = *rounds.emplace_back(std::make_unique<Round>());
    auto rd = h->openReader(0, size);
    ASSERT_FALSE(rd.err);
    // Bytes at hand (a copy on the pool), end of file, and an empty read.
    std::int64_t pos = i % 3 == 1 ? size : (i * 77777) % size;
    ASSERT_FALSE(rd.value->seek(pos, p2p::Whence::start).err);
    rd.value->asyncRead(r.buf.data(), i % 3 == 2 ? 0 : r.buf.size(), [&r](p2p::Error, std::size_t, bool) {
      ++r.started;
      if (r.closed) ++r.late;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ++r.finished;
    });
    if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(i % 7 * 30));
    rd.value->close();
    r.closed = true;
    if (r.started != r.finished) ++midFlight;
    std::fill(r.buf.begin(), r.buf.end(), '\x5a');
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(midFlight, 0) << "close() returned while a callback was running";
  int late = 0, twice = 0, scribbled = 0;
  for (auto& r : rounds) {
    late += r->late;
    twice += r->started > 1;
    scribbled += std::count(r->buf.begin(), r->buf.end(), '\x5a') != static_cast<std::ptrdiff_t>(r->buf.size());
  }
  EXPECT_EQ(late, 0) << "callbacks started after close() returned";
  EXPECT_EQ(twice, 0) << "a read called back twice";
  EXPECT_EQ(scribbled, 0) << "a buffer was written after close() returned";
}

// Once the client's close() returns, no callback of a reader or a signal
// runs any more: waiting reads have failed by then, and subscribers of a
// signal that never fired are forgotten.
TEST(ClientRead, ClientCloseLeavesNoCallbackBehind) {
  Swarm s;
  const std::int64_t size = 16ll << 20;
  s.t = makeTorrent(s.scratch + "/src", "w.bin", {{"", size}}, 1 << 20);
  s.start({{"127.0.0.2", 16 * 1024}});  // far too slow to end the reads
  auto cl = std::make_unique<Client>(s.scratch);
  auto h = cl->addReady(s);
  ASSERT_TRUE(h);
  p2p::InfoHash never;
  never.bytes.fill(0x42);
  auto other = cl->c->add(never);
  ASSERT_FALSE(other.err);

  std::atomic<bool> closed{false};
  std::atomic<int> done{0}, late{0};
  std::vector<std::unique_ptr<p2p::FileReader>> readers;
  std::vector<std::string> bufs(4, std::string(4096, '\0'));
  for (int i = 0; i < 4; ++i) {
    auto r = h->openReader(0, size);
    ASSERT_FALSE(r.err);
    ASSERT_FALSE(r.value->seek(size / 2 + i * (2 << 20), p2p::Whence::start).err);
    r.value->asyncRead(bufs[i].data(), bufs[i].size(), [&](p2p::Error, std::size_t, bool) {
      if (closed) ++late;
      ++done;
    });
    readers.push_back(std::move(r.value));
  }
  for (int i = 0; i < 3; ++i)
    other.value.handle->metadataReady().subscribe([&] {
      if (closed) ++late;
    });
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(cl->c->close().empty());
  closed = true;
  EXPECT_EQ(done.load(), 4) << "a waiting read was still pending after close()";
  std::this_thread::sleep_for(500ms);
  for (auto& r : readers) r->close();
  readers.clear();
  EXPECT_EQ(late.load(), 0) << "callbacks ran after close() returned";
  EXPECT_FALSE(other.value.handle->metadataReady().isSet());
}

TEST(ClientRead, NeverUploadsToALeecher) {
  Swarm s;
  s.t = makeTorrent(s.scratch + "/src", "up.bin", {{"", 2 * 1024 * 1024}}, 256 * 1024);
  s.start({{"127.0.0.2"}});
  Client cl(s.scratch);
  auto h = cl.addReady(s);
  ASSERT_TRUE(h);
  std::string err;
  readFile(*h, (*h->files())[0], &err);
  ASSERT_EQ(err, "");
  s.seeders.clear();  // we now hold the only copy
  SeedOptions lo{"127.0.0.4"};
  lo.seed = false;
  LtSeeder leech(s.t, lo, s.scratch);
  leech.addTracker(s.tracker->httpAnnounce());
  bool connected = false;
  for (int i = 0; i < 300 && !connected; ++i) {
    std::vector<libtorrent::peer_info> peers;
    leech.handle().get_peer_info(peers);
    for (auto& p : peers)
      if (!(p.flags & libtorrent::peer_info::connecting) && !(p.flags & libtorrent::peer_info::handshake))
        connected = true;
    if (!connected) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(connected) << "the leecher never reached us";
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(leech.downloaded(), 0);
  auto c = h->counters();
  ASSERT_FALSE(c.err);
  EXPECT_GE(c.value.peers, 1);
}
