// Cache keeping through the built binary with the real BitTorrent client:
// what eviction deletes and what it leaves, a torrent fetched again after its
// data was deleted, hostile torrent names, and a real file system running low.
//
// Every test starts the engine (DHT on) and peers, so all of them need the
// private network namespace (unshare -n) that the test scripts provide. The
// low-space test also mounts a small tmpfs in a mount namespace of its own.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <iostream>
#include <thread>

#include "tests/support/e2e_engine.hpp"
#include "tests/support/loopback_only.hpp"
#include "tests/support/media.hpp"
#include "tests/support/swarm.hpp"
#include "tests/support/swarm_ltseed.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vtest::e2e::Engine;
using vtest::e2e::Stream;

namespace {

const std::string kAbsent = "{\"known\":false}\n";

using CacheSwarm = vtest::LoopbackOnlyTest;

// The whole body of one stream request, pulled as a player pulls it; ends
// early when the server cuts the body short or after `bound` in all.
struct Pulled {
  int status = 0;
  std::uint64_t length = 0;  // announced
  std::string body;
  std::string error;
};

Pulled pullAll(int port, const std::string& target, std::chrono::seconds bound = 180s) {
  Pulled p;
  auto s = Stream::open(port, target, {}, 120s);
  p.status = s.head().status;
  p.error = s.head().error;
  p.length = s.length();
  if (p.status != 200) return p;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (int i = 0; i < 100000 && p.body.size() < p.length; ++i) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    std::string chunk = s.read(1 << 20, std::min<std::chrono::milliseconds>(left, 60s));
    if (chunk.empty()) break;
    p.body += chunk;
  }
  return p;
}

// Every path below `dir` (relative) with its size, -1 for folders: a
// picture of a tree to compare before and after.
std::map<std::string, long long> treeOf(const std::string& dir, const std::string& skip = "") {
  std::map<std::string, long long> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  for (int n = 0; !ec && it != end && n < 100000; it.increment(ec), ++n) {
    auto rel = fs::relative(it->path(), dir).string();
    if (!skip.empty() && (rel == skip || rel.starts_with(skip + "/"))) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    out[rel] = it->is_symlink() ? -2 : it->is_directory() ? -1 : static_cast<long long>(it->file_size());
  }
  return out;
}

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string idxQuery(std::size_t i) { return "&idx=" + std::to_string(i); }

long long sizeOf(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? -1 : static_cast<long long>(n);
}

// Free space as an unprivileged user sees it, the measure the engine keeps.
std::int64_t freeOf(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.f_bavail * st.f_frsize);
}

}  // namespace

// With one torrent kept, admitting B deletes A's data (its file, or its
// folder) and forgets it. Asked for again, A is fetched anew: every byte
// read through the stream route matches the source, so nothing of the first
// run (a completion record, readable-block marks) survived the deletion and
// made the client serve bytes that are no longer on disk.
TEST_F(CacheSwarm, EvictedTorrentIsDeletedAndFetchedAgainWhole) {
  struct Case {
    const char* what;
    bool multi;
  };
  for (const Case& c : {Case{"single file", false}, Case{"multi-file", true}}) {
    SCOPED_TRACE(c.what);
    vtest::LoopbackSwarm swarm;
    const vtest::Torrent& a =
        c.multi ? swarm.makeMultiFileTorrent("album", {{.path = "disc 1/one.mkv", .size = 5u << 20},
                                                       {.path = "two.bin", .size = (3u << 20) + 12345},
                                                       {.path = "notes.txt", .size = 777}},
                                             16, 51)
                : swarm.makeRandomTorrent("alpha.mkv", (12u << 20) + 4321, 16, 41);
    const auto& b = swarm.makeRandomTorrent("beta.bin", 1u << 20, 16, 43);
    swarm.addAria2Seeder(a);
    swarm.addAria2Seeder(b);
    Engine eng({"-keep", "1"});
    ASSERT_TRUE(eng.ok()) << eng.diagnostics();
    const std::string cache = eng.cacheDir();
    const std::string targetA = eng.streamTarget(a.infoHash, {swarm.httpAnnounce()});

    auto streamEveryFile = [&](const char* round) {
      for (std::size_t i = 0; i < a.files.size(); ++i) {
        SCOPED_TRACE(std::string(round) + ", file " + a.files[i].path);
        auto p = pullAll(eng.port(), targetA + idxQuery(i));
        ASSERT_EQ(p.status, 200) << p.error << "\n" << eng.diagnostics();
        ASSERT_EQ(p.length, a.files[i].size);
        ASSERT_EQ(p.body.size(), a.files[i].size) << eng.diagnostics();
        EXPECT_EQ(vtest::sha256Hex(p.body), vtest::sha256File(a.filePath(i)));
      }
    };
    auto expectDataOnDisk = [&] {
      if (c.multi) {
        EXPECT_TRUE(fs::is_directory(cache + "/" + a.name));
      } else {
        EXPECT_TRUE(fs::is_regular_file(cache + "/" + a.name));
      }
      for (auto& f : a.files) EXPECT_EQ(sizeOf(cache + "/" + f.path), static_cast<long long>(f.size)) << f.path;
    };

    streamEveryFile("first");
    if (HasFatalFailure()) return;
    expectDataOnDisk();

    auto rb = pullAll(eng.port(), eng.streamTarget(b.infoHash, {swarm.httpAnnounce()}));
    ASSERT_EQ(rb.status, 200) << rb.error << "\n" << eng.diagnostics();
    EXPECT_TRUE(rb.body == vtest::randomBytes(b.seed, 0, b.totalSize)) << "B's bytes differ";
    EXPECT_FALSE(fs::exists(cache + "/" + a.name)) << "A's data outlived its eviction";
    EXPECT_TRUE(fs::is_regular_file(cache + "/" + b.name));
    EXPECT_EQ(eng.status(a.infoHash).raw, kAbsent);

    // A again: admitted as new (B goes), fetched from the start.
    streamEveryFile("second");
    if (HasFatalFailure()) return;
    expectDataOnDisk();
    EXPECT_FALSE(fs::exists(cache + "/" + b.name)) << "B should have been evicted by A's return";
    auto st = eng.status(a.infoHash);
    EXPECT_TRUE(st.known && st.info) << st.raw;
    // Every byte came over the wire again, none from a record of the first run.
    EXPECT_GE(st.read, static_cast<long long>(a.totalSize)) << st.raw;

    auto ex = eng.stop();
    ASSERT_TRUE(ex);
    EXPECT_TRUE(ex->exited && ex->code == 0);
    EXPECT_FALSE(fs::exists(cache));
  }
}

// Torrents whose names try to climb out of the cache folder. libtorrent
// keeps their data inside it under a cleaned name; the engine, keeping two
// torrents, evicts the hostile one and removes exactly that one entry: the
// other torrent's data, files placed where the raw name points, and the
// rest of the tree around the cache stay as they were.
TEST_F(CacheSwarm, HostileNameStaysInsideAndEvictionTakesOnlyItsOwnEntry) {
  using vtest::ltseed::bstr;
  struct Case {
    const char* what;
    std::string infoHead;                // bencoded info keys before "piece length"
    std::vector<std::string> sentinels;  // relative to the folder above the root: where the raw name leads
  };
  const std::vector<Case> cases = {
      {"single file ../x.bin", "6:lengthi300000e4:name" + bstr("../x.bin"), {"x.bin", "root/x.bin"}},
      {"multi-file, name.utf-8 ../../up, a path of ..",
       "5:filesld6:lengthi200000e4:pathl2:..2:..5:y.bineed6:lengthi70000e4:pathl5:z.bineee4:name2:up10:name.utf-8" +
           bstr("../../up"),
       {"up/y.bin", "up/z.bin", "root/up/z.bin", "y.bin", "root/y.bin"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    vtest::LoopbackSwarm swarm;
    vtest::TempDir outerTmp;
    const std::string outer = outerTmp.path() + "/outer", root = outer + "/root", cache = root + "/p2p";
    fs::create_directories(root);
    for (auto& s : c.sentinels) {
      fs::create_directories(fs::path(outer + "/" + s).parent_path());
      std::ofstream(outer + "/" + s) << "sentinel " << s;
    }
    std::ofstream(outer + "/neighbour.txt") << "stays";

    fs::create_directories(swarm.dir() + "/hostile");
    auto h = vtest::ltseed::makeRawTorrent(swarm.dir() + "/hostile", c.infoHead);
    swarm.tracker().allow({h.ihHex});
    vtest::ltseed::LtSeeder seeder(h, {.ip = swarm.nextAddress()}, swarm.dir() + "/hostile-scratch");
    seeder.addTracker(swarm.httpAnnounce());
    const auto& g = swarm.makeRandomTorrent("good.mkv", 2u << 20, 16, 61);
    const auto& t = swarm.makeRandomTorrent("third.bin", 1u << 20, 16, 67);
    swarm.addAria2Seeder(g);
    swarm.addAria2Seeder(t);
    const auto before = treeOf(outer, "root/p2p");

    Engine eng({"-keep", "2"}, {.root = root});
    ASSERT_TRUE(eng.ok()) << eng.diagnostics();
    const int port = eng.port();
    auto target = [&](const std::string& ih) { return eng.streamTarget(ih, {swarm.httpAnnounce()}); };

    // Every file of the hostile torrent, whole and right.
    const auto& fst = h.info->files();
    for (auto i : fst.file_range()) {
      auto p = pullAll(port, target(h.ihHex) + idxQuery(static_cast<std::size_t>(static_cast<int>(i))));
      ASSERT_EQ(p.status, 200) << p.error << "\n" << eng.log();
      ASSERT_EQ(p.body.size(), static_cast<std::size_t>(fst.file_size(i)));
      EXPECT_EQ(vtest::sha256Hex(p.body), vtest::sha256File(fst.file_path(i, h.dataDir))) << fst.file_path(i);
    }
    EXPECT_EQ(entriesOf(cache), std::vector<std::string>{h.name}) << "where did the hostile torrent's data go?";
    std::cerr << "[ hostile  ] " << c.what << ": stored as p2p/" << h.name << "\n";
    EXPECT_EQ(treeOf(outer, "root/p2p"), before) << "something was written outside the cache folder";

    auto pg = pullAll(port, target(g.infoHash));
    ASSERT_EQ(pg.status, 200) << pg.error;
    ASSERT_TRUE(pg.body == vtest::randomBytes(g.seed, 0, g.totalSize));
    // The third admission evicts the hostile torrent, the oldest of the two.
    auto pt = pullAll(port, target(t.infoHash));
    ASSERT_EQ(pt.status, 200) << pt.error;
    ASSERT_TRUE(pt.body == vtest::randomBytes(t.seed, 0, t.totalSize));

    EXPECT_EQ(entriesOf(cache), (std::vector<std::string>{g.name, t.name})) << "eviction took the wrong entries";
    EXPECT_EQ(vtest::sha256File(cache + "/" + g.name), vtest::sha256File(g.contentPath())) << "the kept torrent was touched";
    EXPECT_EQ(treeOf(outer, "root/p2p"), before) << "eviction reached outside the cache folder";
    auto sh = vtest::http::get(port, eng.statusTarget(h.ihHex));
    EXPECT_EQ(sh.body, kAbsent);

    auto ex = eng.stop();
    ASSERT_TRUE(ex);
    EXPECT_TRUE(ex->exited && ex->code == 0);
    // The stop takes the cache folder and nothing around it.
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_EQ(treeOf(outer, "root/p2p"), before);
  }
}

namespace {

// A small tmpfs of our own, mounted in a private mount namespace so that
// neither the mount nor its unmounting is seen outside this test. The
// namespace belongs to the calling thread and to the children it starts.
class SmallFs {
 public:
  explicit SmallFs(const std::string& size) {
    if (::geteuid() != 0) {
      why_ = "mounting a tmpfs needs root";
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
      why_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
      return;
    }
    // Without this, a shared / would carry our mount back to the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_ = std::string("making / private: ") + std::strerror(errno);
      return;
    }
    path_ = tmp_.path() + "/fs";
    fs::create_directories(path_);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size + ",mode=0700").c_str()) != 0) {
      why_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallFs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallFs(const SmallFs&) = delete;

  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return path_; }

 private:
  vtest::TempDir tmp_;
  std::string path_, why_;
  bool mounted_ = false;
};

}  // namespace

// The free space of a real (small) file system falls below the reserve while
// a torrent larger than what is left above the reserve streams: within a few
// watcher passes everything is dropped and the cache emptied, the stream ends
// short, new streams are refused while free space stays between the reserve
// and twice the reserve (a filler file placed beside the cache sees to that),
// and once the filler goes, streams are admitted again.
TEST_F(CacheSwarm, LowSpaceOnARealFileSystemDropsClearsRefusesAndRecovers) {
  SmallFs small("96m");
  if (!small.ok()) GTEST_SKIP() << "cannot mount a small file system here: " << small.why();
  const std::uint64_t MiB = 1 << 20;
  const std::string mnt = small.path(), cache = mnt + "/p2p", filler = mnt + "/filler";
  // 96 MiB less 40 leaves 56 free: above the reserve of 32, below twice it.
  vtest::writeRandomFile(filler, 40 * MiB, 99);
  const auto free0 = freeOf(mnt);
  ASSERT_TRUE(free0 > static_cast<std::int64_t>(50 * MiB) && free0 < static_cast<std::int64_t>(60 * MiB))
      << free0 << " bytes free: tmpfs accounting differs from what this test assumes";

  vtest::LoopbackSwarm swarm;
  const auto& little = swarm.makeRandomTorrent("little.bin", 2 * MiB, 16, 71);
  const auto& big = swarm.makeRandomTorrent("big.mkv", 80 * MiB, 18, 73);
  swarm.addAria2Seeder(little);
  // Capped so that the fall below the reserve comes before the disk is
  // actually full: what the watcher is there for.
  swarm.addAria2Seeder(big, {.uploadKiB = 4096});

  // Stopped (stdin closed) before the file system under it goes away.
  Engine eng({"-keep", "2"}, {.root = mnt, .reserveMb = "32"});
  ASSERT_TRUE(eng.ok()) << eng.diagnostics();
  const int port = eng.port();
  auto target = [&](const std::string& ih) { return eng.streamTarget(ih, {swarm.httpAnnounce()}); };
  auto statusOf = [&](const std::string& ih) { return vtest::http::get(port, eng.statusTarget(ih)); };
  const std::string logLine = "p2p: storage nearly full (";

  auto first = pullAll(port, target(little.infoHash));
  ASSERT_EQ(first.status, 200) << first.error << "\n" << eng.log();
  ASSERT_TRUE(first.body == vtest::randomBytes(little.seed, 0, little.totalSize));
  EXPECT_TRUE(fs::is_regular_file(cache + "/" + little.name));

  auto pb = pullAll(port, target(big.infoHash), 240s);
  ASSERT_EQ(pb.status, 200) << pb.error << "\n" << eng.log();
  ASSERT_EQ(pb.length, big.totalSize);
  RecordProperty("big_body_bytes", std::to_string(pb.body.size()));
  EXPECT_LT(pb.body.size(), big.totalSize) << "the stream should have ended short when its torrent was dropped";
  EXPECT_TRUE(pb.body == vtest::randomBytes(big.seed, 0, pb.body.size())) << "bytes before the cut are wrong";

  // The log line of the fall; the stream's end already implies the drop.
  std::string err;
  for (int i = 0; i < 100 && vtest::countOccurrences(err, logLine) == 0; ++i) {
    std::this_thread::sleep_for(100ms);
    err = eng.log();
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(p2p: storage nearly full \((\d+) bytes free\), dropped torrents)")))
      << err;
  EXPECT_LT(std::stoll(m[1]), static_cast<long long>(32 * MiB)) << m[0];
  RecordProperty("free_at_fall", m[1].str());

  // The clearing runs on its own; it leaves the folder, empty.
  std::vector<std::string> left = entriesOf(cache);
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    left = entriesOf(cache);
  }
  EXPECT_TRUE(fs::is_directory(cache));
  EXPECT_EQ(left, std::vector<std::string>{}) << "the cache folder should have been emptied";
  EXPECT_TRUE(fs::exists(filler)) << "the clearing reached outside the cache folder";

  auto refused = [&](const char* when) {
    SCOPED_TRACE(when);
    auto r = vtest::http::get(port, target(little.infoHash), {}, 30s);
    EXPECT_EQ(r.status, 507) << r.body;
    EXPECT_EQ(r.body.rfind("this device is almost out of storage", 0), 0u) << r.body;
    auto s = statusOf(little.infoHash);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.body, kAbsent) << "every torrent should have been dropped";
    EXPECT_EQ(statusOf(big.infoHash).body, kAbsent);
  };
  refused("right after the fall");
  // Free space now lies between the reserve and twice it: a later pass
  // leaves the refusal in place.
  std::this_thread::sleep_for(4500ms);
  refused("a watcher pass later");
  EXPECT_GT(freeOf(mnt), static_cast<std::int64_t>(32 * MiB));
  EXPECT_LT(freeOf(mnt), static_cast<std::int64_t>(64 * MiB));

  // Room again: above twice the reserve, the next pass lifts the refusal.
  fs::remove(filler);
  vtest::http::Response again;
  for (int i = 0; i < 60; ++i) {
    again = vtest::http::get(port, target(little.infoHash), {}, 120s);
    if (again.status != 507) break;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_EQ(again.status, 200) << again.body << "\n" << eng.log();
  EXPECT_TRUE(again.body == vtest::randomBytes(little.seed, 0, little.totalSize));
  EXPECT_TRUE(fs::is_regular_file(cache + "/" + little.name));

  EXPECT_EQ(vtest::countOccurrences(eng.log(), logLine), 1u) << "one line per fall";
  auto ex = eng.stop();
  ASSERT_TRUE(ex);
  EXPECT_TRUE(ex->exited && ex->code == 0);
  EXPECT_FALSE(fs::exists(cache));
}

// The disk fills up before a watcher pass sees the fall (a fast seeder, a
// reserve of 1 MiB): the client's writes fail, and the engine keeps going:
// the stream ends short instead of waiting forever for bytes that cannot be
// written, the watcher drops the torrent and empties the cache, and status
// answers throughout.
TEST_F(CacheSwarm, DiskFillingUpBeforeAPassEndsTheStreamAndTheEngineLives) {
  SmallFs small("40m");
  if (!small.ok()) GTEST_SKIP() << "cannot mount a small file system here: " << small.why();
  const std::uint64_t MiB = 1 << 20;
  const std::string mnt = small.path(), cache = mnt + "/p2p";
  vtest::LoopbackSwarm swarm;
  const auto& big = swarm.makeRandomTorrent("big.mkv", 64 * MiB, 18, 75);
  swarm.addAria2Seeder(big);
  Engine eng({"-keep", "2"}, {.root = mnt, .reserveMb = "1"});
  ASSERT_TRUE(eng.ok()) << eng.diagnostics();
  const int port = eng.port();
  const auto target = eng.streamTarget(big.infoHash, {swarm.httpAnnounce()});

  auto pb = pullAll(port, target, 180s);
  ASSERT_EQ(pb.status, 200) << pb.error << "\n" << eng.log();
  RecordProperty("body_bytes", std::to_string(pb.body.size()));
  EXPECT_LT(pb.body.size(), big.totalSize);
  EXPECT_TRUE(pb.body == vtest::randomBytes(big.seed, 0, pb.body.size())) << "bytes before the cut are wrong";
  EXPECT_TRUE(eng.running()) << eng.log();

  std::string err = eng.log();
  for (int i = 0; i < 100 && vtest::countOccurrences(err, "p2p: storage nearly full (") == 0; ++i) {
    std::this_thread::sleep_for(100ms);
    err = eng.log();
  }
  EXPECT_GE(vtest::countOccurrences(err, "p2p: storage nearly full ("), 1u) << err;
  auto st = vtest::http::get(port, eng.statusTarget(big.infoHash));
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(st.body, kAbsent);
  std::vector<std::string> left = entriesOf(cache);
  for (int i = 0; i < 100 && !left.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    left = entriesOf(cache);
  }
  EXPECT_EQ(left, std::vector<std::string>{});
  auto ex = eng.stop();
  ASSERT_TRUE(ex);
  EXPECT_TRUE(ex->exited && ex->code == 0) << eng.log();
}

// Two torrents held at once under one name must not share their data: the
// second would write over the first, whose bytes, already marked as at hand,
// would then be served from the other torrent's file with no error. Each
// keeps its own entry, and eviction removes the evicted one's entry only.
TEST_F(CacheSwarm, SameNamedTorrentsKeepTheirOwnBytesAndEntries) {
  struct Case {
    const char* what;
    bool multi;
  };
  for (const Case& k : {Case{"single file", false}, Case{"multi-file", true}}) {
    SCOPED_TRACE(k.what);
    vtest::LoopbackSwarm swarm;
    auto make = [&](std::uint64_t seed) -> const vtest::Torrent& {
      if (k.multi)
        return swarm.makeMultiFileTorrent("same", {{.path = "in/one.mkv", .size = 3u << 20}, {.path = "two.bin", .size = 70000}},
                                          16, seed);
      return swarm.makeRandomTorrent("same.mkv", (4u << 20) + 999, 16, seed);
    };
    const auto& a = make(81);
    const auto& b = make(82);
    ASSERT_EQ(a.name, b.name);
    ASSERT_NE(a.infoHash, b.infoHash);
    const auto& c = swarm.makeRandomTorrent("third.bin", 1u << 20, 16, 83);
    const auto& d = swarm.makeRandomTorrent("fourth.bin", 1u << 20, 16, 84);
    for (auto* t : {&a, &b, &c, &d}) swarm.addAria2Seeder(*t);

    Engine eng({"-keep", "2"});
    ASSERT_TRUE(eng.ok()) << eng.diagnostics();
    const std::string cache = eng.cacheDir();
    // Digest of every file of t as served, in order, joined.
    auto served = [&](const vtest::Torrent& t) {
      std::string out;
      for (std::size_t i = 0; i < t.files.size(); ++i) {
        auto p = pullAll(eng.port(), eng.streamTarget(t.infoHash, {swarm.httpAnnounce()}, idxQuery(i)));
        EXPECT_EQ(p.status, 200) << p.error << "\n" << eng.diagnostics();
        EXPECT_EQ(p.body.size(), t.files[i].size);
        out += vtest::sha256Hex(p.body) + " ";
      }
      return out;
    };
    // The same of the source files, or of an entry of the cache laid out as t.
    auto source = [&](const vtest::Torrent& t, const std::string& base = "") {
      std::string out;
      for (std::size_t i = 0; i < t.files.size(); ++i) {
        auto rel = t.files[i].path.substr(t.name.size());
        out += vtest::sha256File(base.empty() ? t.filePath(i) : base + rel) + " ";
      }
      return out;
    };
    const std::string shaA = source(a), shaB = source(b);

    EXPECT_EQ(served(a), shaA);
    EXPECT_EQ(served(b), shaB);
    EXPECT_EQ(served(a), shaA) << "A was served from B's data";
    EXPECT_EQ(served(b), shaB);
    auto entries = entriesOf(cache);
    ASSERT_EQ(entries.size(), 2u) << ::testing::PrintToString(entries);
    std::set<std::string> held;
    for (auto& e : entries) held.insert(source(a, cache + "/" + e));
    EXPECT_EQ(held, (std::set<std::string>{shaA, shaB})) << "each torrent's data should lie whole in its own entry";

    // C evicts A, the oldest: B's data stays and is still served whole.
    EXPECT_EQ(served(c), source(c));
    EXPECT_EQ(eng.status(a.infoHash).raw, kAbsent);
    entries = entriesOf(cache);
    ASSERT_EQ(entries.size(), 2u) << ::testing::PrintToString(entries);
    held.clear();
    for (auto& e : entries) held.insert(e == c.name ? "C" : source(b, cache + "/" + e));
    EXPECT_EQ(held, (std::set<std::string>{"C", shaB})) << "A's eviction took B's data";
    EXPECT_EQ(served(b), shaB);
    // D evicts B: B's own entry goes, wherever B was kept.
    EXPECT_EQ(served(d), source(d));
    EXPECT_EQ(entriesOf(cache), (std::vector<std::string>{d.name, c.name}));
  }
}
