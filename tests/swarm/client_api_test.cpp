// The client's own rules: atomic adds, errors after close, names that try to
// leave the data folder. Run inside a network namespace with only loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <filesystem>
#include <thread>

#include "tests/support/media.hpp"
#include "tests/swarm/client_support.hpp"

namespace fs = std::filesystem;
using namespace vtest::ltseed;
using namespace std::chrono_literals;

// Drives a client from startClient through its public calls and checks both what it returns and
// what it leaves on disk. The first three tests need no peers: they race adds of one hash, use a
// client and handle after close, and start on an address that cannot be bound. The last two need a
// seeder and a tracker. There add gets only a hash, so each test gives the handle its trackers,
// waits for the metadata, and only then lists files or opens readers.
TEST(ClientApi, ConcurrentAddsOfOneHashMakeExactlyOneNew) {
  vtest::TempDir scratchDir("adds");
  const std::string scratch = scratchDir.path();
  auto r = p2p::ltclient::startClient(loopSettings(scratch));
  ASSERT_FALSE(r.err) << r.err.message();
  auto cl = r.value;
  for (int round = 0; round < 5; ++round) {
    p2p::InfoHash ih;
    // The bytes run from 1 to 5 over the rounds, so each round begins with a hash this client has
    // not held yet.
    ih.bytes.fill(static_cast<std::uint8_t>(round + 1));
    std::atomic<int> news{0};
    // Each thread writes only its own slot, so the vector needs no lock, and the joins make the
    // slots visible here.
    std::vector<p2p::TorrentHandlePtr> got(16);
    std::vector<std::thread> ts;
    for (int i = 0; i < 16; ++i)
      ts.emplace_back([&, i] {
        auto a = cl->add(ih);
        if (!a.err) {
          got[i] = a.value.handle;
          if (a.value.isNew) ++news;
        }
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(news.load(), 1);
    // An add that failed left its slot null and shows up here as a mismatch. If all sixteen
    // failed, the count of 0 above has already caught it.
    for (auto& g : got) EXPECT_EQ(g, got[0]);
    // Drop and re-add at once: the old torrent's removal must not eat the new one.
    ASSERT_FALSE(cl->drop(got[0]));
    auto a = cl->add(ih);
    ASSERT_FALSE(a.err) << a.err.message();
    EXPECT_TRUE(a.value.isNew);
    EXPECT_EQ(cl->lookup(ih), a.value.handle);
    EXPECT_FALSE(a.value.handle->metadataReady().isSet());
  }
  cl->close();
}

TEST(ClientApi, EveryCallAfterCloseFails) {
  vtest::TempDir scratchDir("close");
  const std::string scratch = scratchDir.path();
  auto r = p2p::ltclient::startClient(loopSettings(scratch));
  ASSERT_FALSE(r.err);
  auto cl = r.value;
  p2p::InfoHash ih;
  ih.bytes.fill(9);
  auto a = cl->add(ih);
  ASSERT_FALSE(a.err);
  auto h = a.value.handle;
  auto errs = cl->close();
  EXPECT_TRUE(errs.empty());
  EXPECT_TRUE(cl->close().empty()) << "idempotent";
  EXPECT_TRUE(cl->add(ih).err);
  EXPECT_EQ(cl->lookup(ih), nullptr);
  // Failure takes several forms from here on: drop and addTrackers return the error itself,
  // metadata and files come back empty, counters and openReader carry it in err.
  EXPECT_TRUE(cl->drop(h));
  EXPECT_TRUE(h->addTrackers({{"http://127.0.0.1:1/announce"}}));
  EXPECT_FALSE(h->metadata());
  EXPECT_FALSE(h->files());
  EXPECT_TRUE(h->counters().err);
  EXPECT_TRUE(h->openReader(0, 1).err);
  // Closing must not fire the signal, or a waiter would wake to a handle whose metadata is empty.
  EXPECT_FALSE(h->metadataReady().isSet());
}

TEST(ClientApi, StartFailsWhenNothingCanListen) {
  auto s = loopSettings("/tmp");
  s.listenHost = "192.0.2.1";  // not an address of this machine
  auto r = p2p::ltclient::startClient(s);
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(r.value);
}

namespace {

struct Hostile {
  const char* what;
  std::string head;  // bencoded info keys before "piece length"
};

std::string one(const std::string& name, int len) { return "6:lengthi" + std::to_string(len) + "e4:name" + bstr(name); }

// Each file is 40000 bytes long. A path of just x.txt becomes d6:lengthi40000e4:pathl5:x.txtee,
// where the first closing e ends the path list and the second the file's dictionary.
std::string multi(const std::string& name, const std::vector<std::pair<std::vector<std::string>, std::string>>& files) {
  // files: path list and extra keys (already bencoded, sorted after "path")
  std::string l = "5:filesl";
  for (auto& [path, extra] : files) {
    std::string p = "l";
    for (auto& e : path) p += bstr(e);
    p += "e";
    l += "d6:lengthi40000e4:path" + p + extra + "e";
  }
  // The leading e closes the files list. The name follows it because bencoded dictionary keys must
  // be sorted.
  l += "e4:name" + bstr(name);
  return l;
}

}  // namespace

TEST(ClientApi, HostileNamesStayInsideTheDataFolder) {
  // The symlink case is spelled out by hand: its attr key sorts before length, while multi can
  // only put extra keys after path.
  std::vector<Hostile> cases = {
      {"single dotdot", one("../evil.bin", 40000)},
      {"single absolute", one("/abs/evil.bin", 40000)},
      {"single with separator", one("a/b.bin", 40000)},
      {"multi dotdot name", multi("..", {{{"x.txt"}, ""}})},
      {"multi dotdot up", multi("../up", {{{"x.txt"}, ""}})},
      {"path escapes", multi("good", {{{"..", "..", "x.txt"}, ""}, {{"/etc", "passwd"}, ""}})},
      {"symlink attribute",
       "5:filesld4:attr1:l6:lengthi0e4:pathl4:linke12:symlink pathl2:..2:..3:etc6:passwdeed6:lengthi40000e4:pathl5:x.bineee4:name4:good"},
      {"utf-8 name escapes", one("ok.bin", 40000) + "10:name.utf-8" + bstr("../../utf.bin")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Swarm s;
    fs::create_directories(s.scratch + "/src");
    s.t = makeRawTorrent(s.scratch + "/src", c.head);
    s.start({{"127.0.0.2"}});
    // The data folder sits two levels below scratch, so escapes land where the checks at the end
    // look: ../evil.bin would appear in root, ../../utf.bin in scratch.
    auto root = s.scratch + "/root";
    auto dir = root + "/p2p";
    fs::create_directories(dir);
    auto r = p2p::ltclient::startClient(loopSettings(dir));
    ASSERT_FALSE(r.err);
    auto cl = r.value;
    auto a = cl->add(toIh(s.t));
    ASSERT_FALSE(a.err);
    auto h = a.value.handle;
    ASSERT_FALSE(h->addTrackers(s.tiers()));
    // A failure that is recorded and skipped lets the remaining cases run, where an ASSERT would
    // end the whole test.
    if (!waitReady(*h)) {
      ADD_FAILURE() << "no metadata; seeder state " << s.seeders[0]->handle().status().state << " errors: "
                    << s.seeders[0]->handle().status().errc.message();
      for (auto& e : cl->close()) ADD_FAILURE() << e;
      continue;
    }
    for (auto& f : *h->files()) {
      // Reading each file to its end makes the client fetch its data, so the checks for escaped
      // files run after real downloads.
      auto rd = h->openReader(f.offset, f.length);
      ASSERT_FALSE(rd.err);
      std::string err;
      auto bytes = readAll(*rd.value, &err);
      EXPECT_EQ(err, "");
      if (!err.empty())
        for (auto& e : fs::recursive_directory_iterator(s.scratch)) std::cerr << e.path() << " " << (e.is_regular_file() ? e.file_size() : 0) << "\n";
      EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), f.length);
    }
    auto meta = h->metadata();
    ASSERT_TRUE(meta);
    // This is the name the client reports, which may differ from the hostile one in the torrent.
    // The data must lie under it.
    EXPECT_TRUE(fs::exists(dir + "/" + meta->name)) << meta->name;
    cl->close();
    // Only the data folder below root, and no link anywhere in it.
    for (auto& e : fs::directory_iterator(root)) EXPECT_EQ(e.path().filename(), "p2p");
    // The iterator does not follow directory links by default, so a link is reported as an entry
    // itself rather than walked through.
    for (auto& e : fs::recursive_directory_iterator(dir)) EXPECT_FALSE(e.is_symlink()) << e.path();
    EXPECT_FALSE(fs::exists(s.scratch + "/evil.bin"));
    EXPECT_FALSE(fs::exists(s.scratch + "/utf.bin"));
    EXPECT_FALSE(fs::exists(s.scratch + "/x.txt"));
  }
}

// Eviction deletes <data>/NAME after the drop. A torrent admitted while that
// runs, with the same name, must not be stored there: its files would go with
// the evicted ones while its reads still count them as present.
TEST(ClientApi, ADroppedTorrentsNameStaysItsOwnUntilItsDataIsDeleted) {
  vtest::TempDir scratchDir("names");
  const std::string scratch = scratchDir.path();
  // That is 12 pieces of 256 KiB. The first megabyte read during the drop covers 4 of them and
  // leaves the rest for the final read.
  const std::int64_t size = 3 << 20;
  auto a = makeTorrent(scratch + "/seedA", "same.bin", {{"", size}}, 256 * 1024, 11);
  auto b = makeTorrent(scratch + "/seedB", "same.bin", {{"", size}}, 256 * 1024, 22);
  vtest::Tracker tracker(scratch + "/tracker");
  tracker.allow({a.ihHex, b.ihHex});
  LtSeeder seedA(a, {.ip = "127.0.0.2"}, scratch), seedB(b, {.ip = "127.0.0.3"}, scratch);
  seedA.addTracker(tracker.httpAnnounce());
  seedB.addTracker(tracker.httpAnnounce());
  const std::string data = scratch + "/data";
  fs::create_directories(data);
  auto started = p2p::ltclient::startClient(loopSettings(data));
  ASSERT_FALSE(started.err) << started.err.message();
  auto cl = started.value;

  // Returns null on any failure, since ASSERT macros only work in functions returning void. The
  // callers check the handle.
  auto admit = [&](const MadeTorrent& t) -> p2p::TorrentHandlePtr {
    auto added = cl->add(toIh(t));
    if (added.err) return nullptr;
    if (added.value.handle->addTrackers({{tracker.httpAnnounce()}})) return nullptr;
    return waitReady(*added.value.handle) ? added.value.handle : nullptr;
  };
  auto ha = admit(a);
  ASSERT_TRUE(ha);
  {
    auto r = ha->openReader(0, size);
    ASSERT_FALSE(r.err);
    std::string err;
    EXPECT_EQ(vtest::sha256Hex(readAll(*r.value, &err)), vtest::sha256File(a.dataDir + "/same.bin")) << err;
  }
  // Without this the test would prove nothing: A must really occupy same.bin before B can be
  // denied that name.
  ASSERT_TRUE(fs::exists(data + "/same.bin"));

  // The eviction: B arrives and writes its first megabyte while A's drop
  // deletes A's data.
  p2p::TorrentHandlePtr hb;
  std::string bName, bFirst;
  // The callback runs before drop returns, so capturing locals by reference is fine. It calls add
  // on the same client, so drop must not hold a lock that add needs meanwhile. An early return
  // leaves hb null or bFirst short, which the checks below catch.
  ASSERT_FALSE(cl->drop(ha, [&] {
    hb = admit(b);
    if (!hb) return;
    bName = hb->metadata().value_or(p2p::TorrentMetadata{}).name;
    auto r = hb->openReader(0, 1 << 20);
    if (r.err) return;
    std::string err;
    bFirst = readAll(*r.value, &err);
    r.value->close();
    // Plays the eviction, after B has stored its first bytes. Had B shared this path, they would
    // be deleted here.
    fs::remove(data + "/same.bin");
  }));
  ASSERT_TRUE(hb);
  EXPECT_NE(bName, "same.bin") << "the newcomer took a name whose data was being deleted";
  EXPECT_EQ(bFirst.size(), 1u << 20);
  auto r = hb->openReader(0, size);
  ASSERT_FALSE(r.err);
  std::string err;
  // Covers the first megabyte again, so lost or foreign bytes there would change the hash.
  EXPECT_EQ(vtest::sha256Hex(readAll(*r.value, &err)), vtest::sha256File(b.dataDir + "/same.bin")) << err;
  r.value->close();
  cl->close();
}
