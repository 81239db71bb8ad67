// The libtorrent client's disk layer around a scripted back end: which
// blocks readers may read, in the orders libtorrent completes its jobs.
#include <gtest/gtest.h>

#include <libtorrent/io_context.hpp>
#include <libtorrent/performance_counters.hpp>
#include <libtorrent/settings_pack.hpp>

#include <atomic>

#include "p2p/lt/lt_impl.hpp"
#include "tests/unit/small_torrent.hpp"

namespace lt = libtorrent;
using p2p::ltclient::DiskRegistry;
using p2p::ltclient::kBlock;
using p2p::ltclient::StorageState;

namespace {

constexpr int kPieceLength = 4 * kBlock;
constexpr int kPieces = 3;

// A back end that completes nothing by itself: the test runs each job's
// completion when it chooses, as libtorrent's network thread would.
struct ScriptedDisk final : lt::disk_interface {
  std::vector<std::function<void()>> pending;  // in submission order

  lt::storage_holder new_torrent(const lt::storage_params&, const std::shared_ptr<void>&) override {
    return lt::storage_holder(lt::storage_index_t(0), *this);
  }
  void remove_torrent(lt::storage_index_t) override {}
  void async_read(lt::storage_index_t, const lt::peer_request&,
                  std::function<void(lt::disk_buffer_holder, const lt::storage_error&)>, lt::disk_job_flags_t) override {}
  bool async_write(lt::storage_index_t, const lt::peer_request&, const char*, std::shared_ptr<lt::disk_observer>,
                   std::function<void(const lt::storage_error&)> h, lt::disk_job_flags_t) override {
    pending.push_back([h = std::move(h)] { h(lt::storage_error()); });
    return false;
  }
  void async_hash(lt::storage_index_t, lt::piece_index_t, lt::span<lt::sha256_hash>, lt::disk_job_flags_t,
                  std::function<void(lt::piece_index_t, const lt::sha1_hash&, const lt::storage_error&)>) override {}
  void async_hash2(lt::storage_index_t, lt::piece_index_t, int, lt::disk_job_flags_t,
                   std::function<void(lt::piece_index_t, const lt::sha256_hash&, const lt::storage_error&)>) override {}
  void async_move_storage(lt::storage_index_t, std::string, lt::move_flags_t,
                          std::function<void(lt::status_t, const std::string&, const lt::storage_error&)>) override {}
  void async_release_files(lt::storage_index_t, std::function<void()>) override {}
  void async_check_files(lt::storage_index_t, const lt::add_torrent_params*, lt::aux::vector<std::string, lt::file_index_t>,
                         std::function<void(lt::status_t, const lt::storage_error&)>) override {}
  void async_stop_torrent(lt::storage_index_t, std::function<void()>) override {}
  void async_rename_file(lt::storage_index_t, lt::file_index_t, std::string,
                         std::function<void(const std::string&, lt::file_index_t, const lt::storage_error&)>) override {}
  void async_delete_files(lt::storage_index_t, lt::remove_flags_t, std::function<void(const lt::storage_error&)>) override {}
  void async_set_file_priority(
      lt::storage_index_t, lt::aux::vector<lt::download_priority_t, lt::file_index_t>,
      std::function<void(const lt::storage_error&, lt::aux::vector<lt::download_priority_t, lt::file_index_t>)>) override {}
  void async_clear_piece(lt::storage_index_t, lt::piece_index_t p, std::function<void(lt::piece_index_t)> h) override {
    pending.push_back([p, h = std::move(h)] { h(p); });
  }
  void update_stats_counters(lt::counters&) const override {}
  std::vector<lt::open_file_state> get_status(lt::storage_index_t) const override { return {}; }
  void abort(bool) override {}
  void submit_jobs() override {}
  void settings_updated() override {}
};

// The decorator over a scripted back end, with one torrent's storage open.
struct Layer {
  std::shared_ptr<const lt::torrent_info> ti = vtest::smallTorrent(kPieceLength, kPieces);
  std::shared_ptr<DiskRegistry> reg = std::make_shared<DiskRegistry>();
  ScriptedDisk* inner = nullptr;
  lt::io_context ios;
  lt::settings_pack settings;
  lt::counters counters;
  std::unique_ptr<lt::disk_interface> disk;
  lt::storage_holder holder;
  std::shared_ptr<StorageState> st;
  std::vector<char> block = std::vector<char>(kBlock, 'x');

  Layer() {
    auto make = p2p::ltclient::diskConstructor(
        reg, [this](lt::io_context&, const lt::settings_interface&, lt::counters&) -> std::unique_ptr<lt::disk_interface> {
          auto d = std::make_unique<ScriptedDisk>();
          inner = d.get();
          return d;
        });
    disk = make(ios, settings, counters);
    // The parameters hold references.
    const std::string path = "/nonexistent";
    lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio(1, lt::dont_download);
    lt::storage_params p(ti->files(), nullptr, path, lt::storage_mode_sparse, prio, ti->info_hashes().v1);
    holder = disk->new_torrent(p, nullptr);
    st = reg->findByHash(ti->info_hashes().v1);
  }
  ~Layer() { holder = lt::storage_holder(); }

  void write(int piece, int blk) {
    lt::peer_request r;
    r.piece = lt::piece_index_t(piece);
    r.start = blk * kBlock;
    r.length = kBlock;
    disk->async_write(lt::storage_index_t(0), r, block.data(), nullptr, [](const lt::storage_error&) {}, {});
  }
  void clear(int piece) {
    disk->async_clear_piece(lt::storage_index_t(0), lt::piece_index_t(piece), [](lt::piece_index_t) {});
  }
  // Runs completion i out of its turn (complete() later skips it).
  void completeOnly(std::size_t i) {
    auto f = std::exchange(inner->pending.at(i), [] {});
    f();
  }
  // Runs the oldest n completions not yet run.
  void complete(std::size_t n) {
    for (std::size_t i = 0; i < n && next < inner->pending.size(); ++i) inner->pending[next++]();
  }
  std::int64_t readable(int piece, int blk) { return st->available(std::int64_t{piece} * kPieceLength + blk * kBlock, kBlock); }
  std::int64_t readablePiece(int piece) {
    std::int64_t n = 0;
    for (int b = 0; b < 4; ++b) n += readable(piece, b);
    return n;
  }
  std::size_t next = 0;
};

}  // namespace

// A piece's four writes are submitted; some complete before its check fails
// (the check reads the write buffer, so it need not wait for them). The
// clear is submitted behind the rest, whose completions run before the
// clear's own. None of the failed piece's bytes may be readable from the
// failure on, and a reader waiting on one of its blocks is woken only by the
// refetch. Every arrival counts once as useful.
TEST(LtDisk, FailedPieceStaysUnreadableUntilRewrittenAfterTheClear) {
  for (int before = 0; before <= 4; ++before) {
    SCOPED_TRACE("writes completed before the failure: " + std::to_string(before));
    Layer l;
    ASSERT_TRUE(l.st);
    const int piece = 1;
    for (int b = 0; b < 4; ++b) l.write(piece, b);
    l.write(2, 0);  // another piece, unaffected
    l.complete(static_cast<std::size_t>(before));
    EXPECT_EQ(l.readablePiece(piece), std::int64_t{before} * kBlock);

    l.clear(piece);
    EXPECT_EQ(l.readablePiece(piece), 0) << "readable once its check failed";
    std::atomic<int> woken{0};
    auto id = l.st->waitFor(std::int64_t{piece} * kPieceLength + 3 * kBlock, [&] { ++woken; });
    ASSERT_NE(id, 0u);

    l.complete(4 - before);  // the failed data's late completions
    EXPECT_EQ(l.readablePiece(piece), 0) << "a late write of the failed data made it readable";
    EXPECT_EQ(woken.load(), 0) << "a reader was woken by the failed data";
    l.complete(1);  // piece 2's write
    EXPECT_EQ(l.readable(2, 0), kBlock);
    EXPECT_EQ(l.st->useful(), 5 * kBlock) << "each arrival counts once";

    EXPECT_TRUE(l.st->failedPieces().empty());
    l.complete(1);  // the clear
    EXPECT_EQ(l.readablePiece(piece), 0);
    EXPECT_EQ(woken.load(), 0);
    EXPECT_EQ(l.st->failedPieces(), std::vector<int>{piece});

    // The refetch, block by block.
    for (int b = 0; b < 4; ++b) l.write(piece, b);
    l.complete(3);
    EXPECT_EQ(l.readablePiece(piece), 3 * kBlock);
    EXPECT_EQ(woken.load(), 0);
    l.complete(1);
    EXPECT_EQ(l.readablePiece(piece), 4 * kBlock);
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(l.st->useful(), 9 * kBlock) << "the refetch is new data";
  }
}

// libtorrent's disk threads can queue a clear's completion before those of
// the writes it waited for (a finished write lets the clear run before its
// own completion is queued). The failed data's writes completing after the
// clear's must not make it readable either; only the refetch does.
TEST(LtDisk, FailedWriteCompletingAfterItsClearStaysUnreadable) {
  Layer l;
  ASSERT_TRUE(l.st);
  const int piece = 1;
  for (int b = 0; b < 4; ++b) l.write(piece, b);  // completions 0-3
  l.clear(piece);                                 // completion 4
  l.completeOnly(4);
  EXPECT_EQ(l.st->failedPieces(), std::vector<int>{piece});
  std::atomic<int> woken{0};
  auto id = l.st->waitFor(std::int64_t{piece} * kPieceLength, [&] { ++woken; });
  ASSERT_NE(id, 0u);

  l.complete(5);  // the failed data's writes, after the clear's completion
  EXPECT_EQ(l.readablePiece(piece), 0) << "a write of the failed data completing after its clear made it readable";
  EXPECT_EQ(woken.load(), 0);
  EXPECT_EQ(l.st->useful(), 4 * kBlock) << "each arrival counts once";

  for (int b = 0; b < 4; ++b) l.write(piece, b);
  l.complete(4);
  EXPECT_EQ(l.readablePiece(piece), 4 * kBlock);
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(l.st->useful(), 8 * kBlock) << "the refetch is new data";
}
