// The libtorrent client against in-process seeders and opentracker: metadata,
// reads, layout, drops. Run inside a network namespace with only loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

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
  EXPECT_EQ(sha256(bytes), sha256File(s.t.dataDir + "/movie.mkv"));
  // The data lies where eviction will look for it.
  EXPECT_EQ(sha256File(cl.dir + "/" + meta->name), sha256(bytes));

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
  EXPECT_EQ(sha256(d1), sha256File(s.t.dataDir + "/pack/a/one.bin"));
  EXPECT_EQ(sha256(d2), sha256File(s.t.dataDir + "/pack/b/two.mkv"));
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
  auto want = sha256File(s.t.dataDir + "/again.bin");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto h = cl.addReady(s);
    ASSERT_TRUE(h);
    auto files = h->files();
    std::string err;
    auto bytes = readFile(*h, (*files)[0], &err);
    ASSERT_EQ(err, "");
    EXPECT_EQ(sha256(bytes), want);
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

TEST(ClientRead, CorruptSeederNeverLeavesBadBytesInAVerifiedRead) {
  Swarm s;
  const std::int64_t size = 4ll << 20;
  s.t = makeTorrent(s.scratch + "/src", "c.bin", {{"", size}}, 256 * 1024);
  s.start({{"127.0.0.2", 0, true}, {"127.0.0.3", 256 * 1024}});
  Client cl(s.scratch);
  auto h = cl.addReady(s);
  ASSERT_TRUE(h);
  auto want = sha256File(s.t.dataDir + "/c.bin");
  auto files = h->files();
  std::string err;
  readFile(*h, (*files)[0], &err);  // may serve bytes before their check
  ASSERT_EQ(err, "");
  // Pieces that failed are fetched again; once the file on disk is whole,
  // a new reader returns the good bytes only.
  bool whole = false;
  for (int i = 0; i < 600 && !whole; ++i) {
    whole = sha256File(cl.dir + "/c.bin") == want;
    if (!whole) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(whole) << "bad pieces were not fetched again";
  auto bytes = readFile(*h, (*files)[0], &err);
  ASSERT_EQ(err, "");
  EXPECT_EQ(sha256(bytes), want);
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
  leech.addTracker(s.tracker->announceUrl());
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
