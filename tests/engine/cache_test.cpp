// Retention order with eviction, and the storage watcher, over the in-memory client.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/engine/engine_fixture.hpp"

namespace vtest {
namespace fs = std::filesystem;

namespace {

// Creates missing parent folders too, so a path such as a/b/f needs no setup. The stream is a
// temporary that closes at the end of the statement, so the file is complete on return.
void touch(const std::string& p) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p) << "data";
}

}  // namespace

// One row of the retention table: a request sequence and what must be left of it.
struct RetentionCase {
  // Becomes the suffix of the generated test name, so it must be unique and hold only letters,
  // digits and underscores.
  std::string label;
  std::int64_t keep;
  // A number that comes again while its torrent is held is a repeat request, not a second
  // admission.
  std::vector<int> requests;          // torrent numbers in request order
  std::vector<int> order;             // expected order, newest first
  std::vector<int> dropped;           // torrents no longer held
  // What the test's name shows of it (not its bytes).
  friend void PrintTo(const RetentionCase& c, std::ostream* os) { *os << c.label; }
};

class RetentionTest : public EngineTest, public ::testing::WithParamInterface<RetentionCase> {};

// Replays the requests against an engine that keeps c.keep torrents, then compares its order, the
// client's torrents and the folder. The checks don't wait, so an eviction must be finished when
// the admission that caused it returns.
TEST_P(RetentionTest, EvictsTheOldestBeyondKeep) {
  const auto& c = GetParam();
  // The reserve of 0 leaves the storage watcher off, so eviction alone can remove entries during
  // the run.
  start({c.keep, 0, 30});
  for (int n : c.requests) {
    std::string ih = hexOf(n);
    if (fake.client->torrent(ihFromHex(ih))) {
      get("stream", "ih=" + ih, "", "HEAD");
      continue;
    }
    auto t = admit(ih, "t" + std::to_string(n), {{"t" + std::to_string(n), "abc"}});
    ASSERT_TRUE(t);
    // Puts an entry with the torrent's name on disk, so that a later eviction has something to
    // delete.
    touch(engine->cacheDir() + "/t" + std::to_string(n));
  }
  // Maps the hashes back to torrent numbers. The find keeps a number that was requested twice from
  // being listed twice.
  std::vector<int> order;
  for (auto& ih : engine->orderSnapshot()) {
    for (int n : c.requests)
      if (ih == ihFromHex(hexOf(n)) && std::find(order.begin(), order.end(), n) == order.end()) order.push_back(n);
  }
  EXPECT_EQ(order, c.order);
  for (int n : c.dropped) {
    EXPECT_FALSE(fake.client->torrent(ihFromHex(hexOf(n)))) << n;
    EXPECT_FALSE(fs::exists(engine->cacheDir() + "/t" + std::to_string(n))) << n;
  }
  for (int n : c.order) EXPECT_TRUE(fs::exists(engine->cacheDir() + "/t" + std::to_string(n))) << n;
}

// In keep2_rerequest, 1 and 2 give the order 2, 1; the repeated request for 1 does not move it to
// the front, so admitting 4 drops 1 and leaves 4, 2. The two keep3 rows show the limit itself:
// three torrents all stay, the fourth pushes out the oldest.
INSTANTIATE_TEST_SUITE_P(Table, RetentionTest,
                         ::testing::Values(RetentionCase{"keep1", 1, {1, 2}, {2}, {1}},
                                           RetentionCase{"keep2_rerequest", 2, {1, 2, 1, 4}, {4, 2}, {1}},
                                           RetentionCase{"keep3", 3, {1, 2, 3}, {3, 2, 1}, {}},
                                           RetentionCase{"keep3_fourth", 3, {1, 2, 3, 4}, {4, 3, 2}, {1}}),
                         [](const auto& info) { return info.param.label; });

// Which path eviction removes for a torrent's name, and that nothing outside
// the cache folder or belonging to another torrent is touched.
TEST_F(EngineTest, EvictionRemovesOnlyTheNamedEntryInsideTheCache) {
  fs::create_directories(root.path() + "/outside");
  touch(root.path() + "/outside/keep.me");
  struct Case {
    std::string name, nameUtf8;
    std::string removed;  // path under the cache folder that goes, "" for none
    std::vector<std::string> kept;  // paths under the cache folder that stay
  };
  // A non-empty UTF-8 name wins over the plain one. Names that mean the folder itself or lead out
  // of it remove nothing, a leading slash is dropped, and "." or empty parts inside a path are
  // skipped, so a/./b removes a/b but not its sibling a/c.
  std::vector<Case> cases = {
      {"plain", "", "plain", {"other"}},
      {"plain", "utf8name", "utf8name", {"plain"}},
      {".", "", "", {"other"}},
      {"..", "", "", {"other"}},
      {"../outside", "", "", {"other"}},
      {"/abs", "", "abs", {"other"}},
      {"a/./b", "", "a/b", {"a/c"}},
      {"a//b", "", "a/b", {"a/c"}},
      {"-", "", "-", {"other"}},
      {"link", "", "link", {"other"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name + "|" + c.nameUtf8);
    // With keep at 1, admitting the second torrent evicts the first.
    start({1, 0, 30});
    const std::string dir = engine->cacheDir();
    const std::string first = hexOf(100), second = hexOf(101);
    auto t = admit(first, "x", {{"x", "abc"}});
    ASSERT_TRUE(t);
    // The metadata the client reports decides the name.
    t->md_ = p2p::TorrentMetadata{c.name, c.nameUtf8};
    touch(dir + "/other");
    // a/b is made a folder with a file in it, so its removal has to be recursive. The link case
    // gets a real symbolic link instead, pointing at the outside folder.
    if (!c.removed.empty() && c.name != "link") touch(dir + "/" + c.removed + (c.removed == "a/b" ? "/f" : ""));
    if (c.name == "link") fs::create_directory_symlink(root.path() + "/outside", dir + "/link");
    for (auto& k : c.kept) touch(dir + "/" + k);
    admit(second, "y", {{"y", "abc"}});
    EXPECT_FALSE(fake.client->torrent(ihFromHex(first))) << "dropped whatever its name";
    if (!c.removed.empty()) {
      // symlink_status looks at the entry itself; a plain exists would follow a link and report a
      // dangling one as gone.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/" + c.removed)));
    }
    for (auto& k : c.kept) EXPECT_TRUE(fs::exists(dir + "/" + k)) << k;
    EXPECT_TRUE(fs::exists(root.path() + "/outside/keep.me"));
    // The engine is closed and destroyed before the fake is replaced, and the next case starts
    // with a new pair.
    engine->Close();
    engine.reset();
    fake = FakeFactory{};
  }
}

TEST_F(EngineTest, TorrentWithoutMetadataIsEvictedWithoutRemoval) {
  start({1, 0, 30}, std::chrono::milliseconds(100));
  get("stream", "ih=" + hexOf(1));  // no metadata ever arrives
  // Without metadata there is no name to remove; this file would vanish if the eviction fell back
  // to deleting the whole folder.
  touch(engine->cacheDir() + "/unrelated");
  admit(hexOf(2), "b", {{"b", "x"}});
  EXPECT_FALSE(fake.client->torrent(ihFromHex(hexOf(1))));
  EXPECT_TRUE(fs::exists(engine->cacheDir() + "/unrelated"));
}

// The watcher's decisions for a sequence of free-space readings.
TEST_F(EngineTest, WatcherFollowsTheReadings) {
  const std::int64_t R = 1000;
  struct Step {
    std::int64_t reading;
    bool full;     // flag after the pass
    int clearings; // clearings so far
  };
  // The flag rises below R and falls only above 2R, so R and 2R leave it as it was, and so does a
  // reading of -1. A clearing happens only when the flag rises: the second R - 1 adds none, the
  // later one after recovery makes it 2.
  std::vector<Step> steps = {{R - 1, true, 1}, {R - 1, true, 1}, {R, true, 1},      {2 * R, true, 1},
                             {-1, true, 1},    {2 * R + 1, false, 1}, {R, false, 1}, {R - 1, true, 2},
                             {-1, true, 2},    {5 * R, false, 2}};
  // Starts well above 2R so that the torrent is admitted before storage runs low. Atomic because
  // the engine's watcher reads it while the test writes it.
  std::atomic<std::int64_t> reading{5 * R};
  std::atomic<int> passes{0};
  start({2, R, 30}, std::chrono::seconds(30),
        [&](const std::string&) {
          ++passes;
          return reading.load();
        },
        std::chrono::milliseconds(20));
  auto t = admit(hexOf(1), "held.mkv", {{"held.mkv", "abc"}});
  ASSERT_TRUE(t);
  int clearings = 0;
  for (auto& s : steps) {
    SCOPED_TRACE(s.reading);
    touch(engine->cacheDir() + "/marker");
    reading = s.reading;
    int p = passes;
    // A pass already counted in p may have read the old value. The next one reads the new value,
    // and the one after that shows that it has finished.
    ASSERT_TRUE(eventually([&] { return passes >= p + 2; }));
    EXPECT_EQ(engine->isFull(), s.full);
    // A step without a clearing waits out the whole 100 ms.
    bool cleared = eventually([&] { return !fs::exists(engine->cacheDir() + "/marker"); }, std::chrono::milliseconds(100));
    if (cleared) ++clearings;
    EXPECT_EQ(clearings, s.clearings);
    EXPECT_TRUE(fs::is_directory(engine->cacheDir())) << "the folder itself stays";
    Reply r = get("stream", "");
    if (s.full) {
      EXPECT_EQ(r.status, 507);
      EXPECT_EQ(r.body, "this device is almost out of storage\n");
      EXPECT_EQ(get("status", "ih=" + hexOf(1)).status, 200) << "status answers while storage is low";
    } else {
      EXPECT_EQ(r.status, 504);
    }
  }
  EXPECT_FALSE(fake.client->torrent(ihFromHex(hexOf(1)))) << "the first fall dropped the held torrent";
  EXPECT_TRUE(engine->orderSnapshot().empty());
}

// A reading of 0 would count as full under any positive reserve, so both the pass count and the
// flag would show a running watcher.
TEST_F(EngineTest, NoWatcherWithoutReserve) {
  std::atomic<int> passes{0};
  start({1, 0, 30}, std::chrono::seconds(30),
        [&](const std::string&) {
          ++passes;
          return std::int64_t{0};
        },
        std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(passes, 0);
  EXPECT_FALSE(engine->isFull());
}

TEST_F(EngineTest, HugeReserveComparesWithoutOverflow) {
  // Twice this is 2^63 + 10, beyond the largest int64 of 2^63 - 1. A plain doubling would
  // overflow, and a wrapped, negative threshold would let the flag fall.
  const std::int64_t R = (std::int64_t{1} << 62) + 5;
  std::atomic<std::int64_t> reading{R - 1};
  std::atomic<int> passes{0};
  start({1, R, 30}, std::chrono::seconds(30),
        [&](const std::string&) {
          ++passes;
          return reading.load();
        },
        std::chrono::milliseconds(10));
  ASSERT_TRUE(eventually([&] { return engine->isFull(); }));
  reading = std::numeric_limits<std::int64_t>::max();
  int p = passes;
  ASSERT_TRUE(eventually([&] { return passes >= p + 2; }));
  EXPECT_TRUE(engine->isFull()) << "no reading exceeds twice such a reserve";
}

// The cache folder replaced by a symbolic link, before the start or while
// the engine runs: every deletion takes the link, never what it points to.
TEST_F(EngineTest, ACacheFolderThatIsALinkIsNeverFollowed) {
  TempDir outside;
  const std::string precious = outside.path() + "/precious";
  touch(precious);
  fs::create_directories(root.path());
  // The link stands where the engine expects its cache folder, before the engine first runs.
  fs::create_directory_symlink(outside.path(), root.path() + "/p2p");

  std::atomic<std::int64_t> freeSpace{1'000'000};
  start({1, 1000, 30}, std::chrono::seconds(30), [&](const std::string&) { return freeSpace.load(); },
        std::chrono::milliseconds(20));
  EXPECT_TRUE(fs::exists(precious)) << "the start's wipe followed the link";
  // The start has put a real folder in the link's place; symlink_status would still show a link.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(engine->cacheDir())));

  // Replaced while running: the clearing (storage low) and the stop.
  fs::remove(engine->cacheDir());
  fs::create_directory_symlink(outside.path(), engine->cacheDir());
  // Below the reserve of 1000, so the watcher sets the flag and clears the folder, which is now a
  // link.
  freeSpace = 10;
  ASSERT_TRUE(eventually([&] { return engine->isFull(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the clearing runs on a task of its own
  EXPECT_TRUE(fs::exists(precious)) << "the clearing followed the link";
  const std::string dir = engine->cacheDir();
  engine->Close();
  EXPECT_TRUE(fs::exists(precious)) << "the stop followed the link";
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir))) << "the link itself is gone";
}

}  // namespace vtest
