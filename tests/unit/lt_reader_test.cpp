// The libtorrent client's reader without peers: a torrent made in memory,
// its storage state driven by hand.
#include <gtest/gtest.h>


#include <future>
#include <thread>

#include "p2p/lt/lt_impl.hpp"
#include "tests/unit/small_torrent.hpp"

namespace lt = libtorrent;
using namespace std::chrono_literals;
using p2p::ltclient::kBlock;

namespace {

constexpr int kPieceLength = 4 * kBlock;
constexpr int kPieces = 8;

struct Outcome {
  p2p::Error err;
  std::size_t n = 0;
  bool eof = false;
};

}  // namespace

// Once the client has closed, its pool runs jobs on the caller's thread. A
// read that completes without bytes (at the end, of nothing, or beside one
// already waiting) must still call back, not hang its thread.
TEST(LtReader, ReadsAfterTheClientClosedCallBack) {
  struct Case {
    const char* name;
    std::int64_t seekTo;
    std::size_t size;
    bool secondRead;  // a read is already waiting
  };
  const Case cases[] = {
      {"at the end", std::int64_t{kPieceLength} * kPieces, 100, false},
      {"of nothing", 0, 0, false},
      {"beside a waiting read", 0, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ti = vtest::smallTorrent(kPieceLength, kPieces);
    auto st = std::make_shared<p2p::ltclient::StorageState>(ti->files(), ti->info_hashes().v1, "a.bin");
    auto h = std::make_shared<p2p::ltclient::HandleImpl>(std::weak_ptr<p2p::ltclient::ClientCore>{}, p2p::InfoHash{},
                                                         lt::torrent_handle{});
    auto pool = std::make_shared<p2p::ltclient::Pool>(1);
    auto reader = p2p::ltclient::makeReader(h, ti, st, pool, "/nonexistent", 0, ti->total_size());
    std::vector<char> buf(100);
    auto first = std::make_shared<std::promise<Outcome>>();
    if (c.secondRead)
      reader->asyncRead(buf.data(), buf.size(),
                        [first](p2p::Error e, std::size_t n, bool eof) { first->set_value({e, n, eof}); });
    pool->stop();  // as the client's close() does
    ASSERT_FALSE(reader->seek(c.seekTo, p2p::Whence::start).err);

    // On a thread of its own: a hang must not take the test with it.
    auto done = std::make_shared<std::promise<Outcome>>();
    auto f = done->get_future();
    std::thread([&reader, &buf, &c, done] {
      reader->asyncRead(buf.data(), c.size,
                        [done](p2p::Error e, std::size_t n, bool eof) { done->set_value({e, n, eof}); });
    }).detach();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready) << "the read's thread hangs";
    auto o = f.get();
    EXPECT_EQ(o.n, 0u);
    if (c.secondRead) {
      EXPECT_TRUE(o.err);
    } else {
      EXPECT_FALSE(o.err) << o.err.message();
      EXPECT_EQ(o.eof, c.seekTo >= ti->total_size());
    }
    reader->close();
    if (c.secondRead) {
      auto o1 = first->get_future();
      ASSERT_EQ(o1.wait_for(0s), std::future_status::ready) << "close() left a read waiting";
      EXPECT_TRUE(o1.get().err);
    }
  }
}
