// Torrents built to hurt, served by a libtorrent seeder of ours to the built
// binary: names and paths that climb out or are absolute, symbolic link
// attributes, the names "-", "." and "", ten thousand files, a file of length
// zero, tens of thousands of pieces. Whatever the metadata says, the engine
// creates and removes nothing outside its cache folder, picks the largest
// video, serves it exactly, and evicting the torrent removes only its data.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/hasher.hpp>

#include "tests/support/e2e_engine.hpp"
#include "tests/support/fault_util.hpp"
#include "tests/support/loopback_only.hpp"
#include "tests/support/media.hpp"
#include "tests/support/swarm.hpp"
#include "tests/support/swarm_ltseed.hpp"

namespace fs = std::filesystem;
namespace lt = libtorrent;
using namespace std::chrono_literals;
using vtest::e2e::Engine;
using vtest::ltseed::bstr;

namespace {

struct File {
  std::vector<std::string> path;  // as the info dictionary lists it
  std::int64_t length = 0;
  std::string extra = "";  // bencoded keys sorting after "path" ("12:symlink path...")
  std::string attr = "";   // the "attr" value, which sorts before "length"
};

// The bencoded keys of an info dictionary that sort before "piece length".
std::string multi(const std::string& name, const std::vector<File>& files, const std::string& more = "") {
  std::string l = "5:filesl";
  for (auto& f : files) {
    l += "d";
    if (!f.attr.empty()) l += "4:attr" + bstr(f.attr);
    l += "6:lengthi" + std::to_string(f.length) + "e4:pathl";
    for (auto& e : f.path) l += bstr(e);
    l += "e" + f.extra + "e";
  }
  return l + "e4:name" + bstr(name) + more;
}
std::string single(const std::string& name, std::int64_t length) {
  return "6:lengthi" + std::to_string(length) + "e4:name" + bstr(name);
}

// 512 MiB of sparse zeros in 16 KiB pieces (32768 of them), then a video-named
// file of random bytes: every zero piece has the same hash, so making it costs
// next to nothing, and the engine must find the file's pieces at the far end.
vtest::ltseed::MadeTorrent manyPieces(const std::string& dataDir) {
  const int pl = 16 << 10;
  const std::int64_t zeros = 512ll << 20, clip = 300000;
  lt::file_storage fst;
  fst.add_file("pieces/zeros.bin", zeros);
  fst.add_file("pieces/far.mkv", clip);
  fs::create_directories(dataDir + "/pieces");
  {
    std::ofstream z(dataDir + "/pieces/zeros.bin", std::ios::binary);
  }
  fs::resize_file(dataDir + "/pieces/zeros.bin", static_cast<std::uintmax_t>(zeros));
  vtest::ltseed::writeRandomFile(dataDir + "/pieces/far.mkv", clip, 99);
  const std::string data = vtest::readFileRange(dataDir + "/pieces/far.mkv", 0, clip);
  lt::create_torrent ct(fst, pl, lt::create_torrent::v1_only);
  const std::string zero(pl, '\0');
  const auto zeroHash = lt::hasher(zero.data(), pl).final();
  for (lt::piece_index_t p(0); p < lt::piece_index_t(ct.num_pieces()); ++p) {
    std::int64_t at = static_cast<std::int64_t>(static_cast<int>(p)) * pl;
    if (at + pl <= zeros) {
      ct.set_hash(p, zeroHash);
      continue;
    }
    std::int64_t from = at - zeros, n = std::min<std::int64_t>(pl, clip - from);
    ct.set_hash(p, lt::hasher(data.data() + from, static_cast<int>(n)).final());
  }
  std::string bytes;
  lt::bencode(std::back_inserter(bytes), ct.generate());
  return vtest::ltseed::readTorrent(dataDir, std::move(bytes));
}

// What eviction does to the torrent's own data. A name that cannot be a
// folder of its own ("..", ".", "", "-", or one that climbs out) may be kept
// apart under a cleaned name and removed, or laid out so that eviction must
// leave it; either is safe as long as nothing else is touched.
enum class Evicted { Removed, Either };

struct Case {
  std::string what;
  std::string head;  // "" for the many-pieces torrent
  int video;         // index of the file the engine should choose
  Evicted evicted;
  int emptyFile = -1;  // index of a zero-length file to ask for by index
};

std::string nthIh(int n) {
  std::string s = "00000000000000000000000000000000000000" + std::to_string(10 + n);
  return s.substr(s.size() - 40);
}

}  // namespace

using HostileTorrent = vtest::LoopbackOnlyTest;

TEST_F(HostileTorrent, NothingEscapesTheCacheFolderAndTheVideoIsExact) {
  std::vector<File> tenThousand;
  for (int i = 0; i < 10000; ++i) tenThousand.push_back({{"d" + std::to_string(i % 10), "f" + std::to_string(i) + ".txt"}, 3});
  tenThousand.push_back({{"the", "movie.mkv"}, 150000});
  const std::vector<File> plain = {{{"big.bin"}, 200000}, {{"movie.mkv"}, 150000}, {{"short.mp4"}, 20000}};
  const std::vector<Case> cases = {
      {"single name climbing out", single("../../escape.mkv", 150000), 0, Evicted::Either},
      {"single absolute name", single("/tmp/abs/absolute.mkv", 150000), 0, Evicted::Either},
      {"multi name ..", multi("..", plain), 1, Evicted::Either},
      {"multi name climbing out", multi("../../up", plain), 1, Evicted::Either},
      {"paths climbing out and absolute",
       multi("paths", {{{"..", "..", "..", "climb.mkv"}, 150000}, {{"/etc", "passwd"}, 40000},
                       {{"a", "..", "..", "b.txt"}, 300000}}),
       0, Evicted::Removed},
      {"symlink attribute",
       multi("links", {{{"link.mkv"}, 0, "12:symlink pathl2:..2:..2:..3:etc6:passwde", "l"},
                       {{"real.mkv"}, 150000}, {{"z.bin"}, 200000}}),
       1, Evicted::Removed},
      {"utf-8 name climbing out", single("fine.mkv", 150000) + "10:name.utf-8" + bstr("../../utf.mkv"), 0, Evicted::Either},
      {"multi name -", multi("-", {{{"dash-big.bin"}, 200000}, {{"dash.mkv"}, 150000}}), 1, Evicted::Either},
      {"single name -", single("-", 150000), 0, Evicted::Either},
      {"multi name .", multi(".", {{{"dot-big.bin"}, 200000}, {{"dot.mkv"}, 150000}}), 1, Evicted::Either},
      {"multi empty name", multi("", {{{"nameless-big.bin"}, 200000}, {{"nameless.mkv"}, 150000}}), 1, Evicted::Either},
      {"ten thousand files", multi("many", tenThousand), 10000, Evicted::Removed},
      {"zero-length files",
       multi("zero", {{{"empty.mkv"}, 0}, {{"a.txt"}, 0}, {{"clip.webm"}, 150000}, {{"empty.bin"}, 0}}), 2, Evicted::Removed, 0},
      {"32768 pieces", "", 1, Evicted::Removed},
  };

  vtest::TempDir scratchDir("hostile");
  const std::string scratch = scratchDir.path();
  struct Made {
    vtest::ltseed::MadeTorrent t;
    std::string error;
  };
  std::vector<Made> made;
  std::vector<std::string> ihs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string dataDir = scratch + "/src" + std::to_string(i);
    fs::create_directories(dataDir);
    Made m;
    try {
      m.t = cases[i].head.empty() ? manyPieces(dataDir) : vtest::ltseed::makeRawTorrent(dataDir, cases[i].head);
      ihs.push_back(m.t.ihHex);
    } catch (const std::exception& e) {
      m.error = e.what();  // libtorrent itself refuses it: nothing to seed
    }
    made.push_back(std::move(m));
  }
  vtest::Tracker tracker(scratch + "/tracker");
  tracker.allow(ihs);

  Engine eng({"-keep", "1"});
  ASSERT_TRUE(eng.ok()) << eng.diagnostics();
  // Things beside the cache folder that must stay as they are.
  {
    std::ofstream(eng.work() + "/beside.txt") << "x";
    std::ofstream(eng.root() + "/in-root.txt") << "y";
    fs::create_directories(eng.work() + "/tmp/abs");
    fs::create_directories(eng.work() + "/etc");
  }
  const auto outside0 = vtest::fault::tree(eng.work(), "root/p2p");

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    if (!made[i].error.empty()) {
      RecordProperty("refused_by_libtorrent_" + std::to_string(i), made[i].error);
      continue;
    }
    const auto& t = made[i].t;
    vtest::ltseed::LtSeeder seeder(t, {.ip = "127.0.0." + std::to_string(10 + i)}, scratch);
    seeder.addTracker(tracker.httpAnnounce());
    const auto before = vtest::fault::tree(eng.cacheDir());

    const auto& fst = t.info->files();
    const lt::file_index_t vi(c.video);
    const auto expected =
        vtest::readFileRange(fst.file_path(vi, t.dataDir), 0, static_cast<std::size_t>(fst.file_size(vi)));
    ASSERT_EQ(static_cast<std::int64_t>(expected.size()), fst.file_size(vi));
    const auto target = eng.streamTarget(t.ihHex, {tracker.httpAnnounce()});
    auto r = vtest::http::get(eng.port(), target, {}, 90s);
    ASSERT_EQ(r.status, 200) << r.error << r.body << "\n" << eng.diagnostics();
    EXPECT_EQ(r.header("Content-Length"), std::to_string(expected.size())) << "not the largest video";
    EXPECT_TRUE(r.body == expected) << "wrong bytes for file " << fst.file_path(vi);
    if (c.emptyFile >= 0) {
      auto e = vtest::http::get(eng.port(), target + "&idx=" + std::to_string(c.emptyFile), {"Range: bytes=0-"}, 30s);
      EXPECT_EQ(e.status, 200) << e.error;
      EXPECT_EQ(e.header("Content-Length"), "0");
      EXPECT_TRUE(e.complete && e.body.empty());
    }
    EXPECT_TRUE(eng.status(t.ihHex).info);

    // Evict it with a torrent that never gets metadata, and so never writes.
    const auto held = vtest::fault::tree(eng.cacheDir());
    std::set<std::string> mine;
    for (auto& [p, k] : held)
      if (!before.count(p)) mine.insert(p);
    EXPECT_FALSE(mine.empty()) << "no data of this torrent in the cache folder";
    for (auto& [p, k] : held) EXPECT_NE(k, 'l') << "a link in the cache folder: " << p;
    {
      vtest::http::Connection next;
      ASSERT_TRUE(next.open("127.0.0.1", eng.port()));
      ASSERT_TRUE(next.send(vtest::http::buildRequest("GET", eng.streamTarget(nthIh(static_cast<int>(i)), {}), eng.port())));
      auto st = eng.waitStatus(t.ihHex, [](auto& x) { return !x.known; }, 30s);
      EXPECT_FALSE(st.known) << "not evicted: " << st.raw;
      // A request of its own is answered while the eviction runs.
      auto other = vtest::http::get(eng.port(), eng.streamTarget("bad", {}), {}, 30s);
      EXPECT_EQ(other.status, 504) << other.error;
    }
    // The removal goes on after the torrent is forgotten: wait, bounded, for
    // its data to go (a name that climbs out may leave some, rightly).
    auto after = vtest::fault::tree(eng.cacheDir());
    auto anyLeft = [&] {
      return std::any_of(mine.begin(), mine.end(), [&](const std::string& p) { return after.count(p) > 0; });
    };
    for (int k = 0; k < (c.evicted == Evicted::Removed ? 300 : 30) && anyLeft(); ++k) {
      std::this_thread::sleep_for(100ms);
      after = vtest::fault::tree(eng.cacheDir());
    }
    std::set<std::string> gone, added;
    for (auto& [p, k] : held)
      if (!after.count(p)) gone.insert(p);
    for (auto& [p, k] : after)
      if (!held.count(p)) added.insert(p);
    for (auto& p : gone) EXPECT_TRUE(mine.count(p)) << "eviction removed what was not this torrent's: " << p;
    EXPECT_TRUE(added.empty()) << "eviction created " << *added.begin();
    if (c.evicted == Evicted::Removed) {
      EXPECT_EQ(gone.size(), mine.size()) << "eviction left some of the torrent's data";
    }
    std::string listing;
    for (auto& p : mine) listing += (gone.count(p) ? " -" : " +") + p;
    RecordProperty("case_" + std::to_string(i), c.what + ":" + listing.substr(0, 300));
    EXPECT_EQ(vtest::fault::tree(eng.work(), "root/p2p"), outside0) << "something changed beside the cache folder";
    EXPECT_TRUE(eng.running());
  }

  auto ex = eng.stop();
  ASSERT_TRUE(ex);
  EXPECT_TRUE(ex->exited && ex->code == 0);
  EXPECT_EQ(vtest::fault::tree(eng.work(), "root/p2p"), outside0) << "something changed beside the cache folder";
  EXPECT_FALSE(fs::exists(eng.cacheDir()));
  EXPECT_FALSE(fs::exists("/tmp/abs/absolute.mkv"));
}
