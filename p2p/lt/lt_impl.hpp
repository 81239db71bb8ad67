#pragma once
// Pieces shared by the files of the libtorrent client. Not part of the
// contract: nothing outside p2p/lt/ includes this but the client's own unit
// tests (tests/unit/lt_*), which drive its disk layer and reader directly.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <libtorrent/disk_interface.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include "p2p/log.hpp"
#include "p2p/lt/lt_client.hpp"
#include "p2p/lt/stall_watch.hpp"
#include "p2p/lt/want_plan.hpp"
#include "p2p/torrent_client.hpp"

namespace p2p::ltclient {

namespace lt = libtorrent;

constexpr std::int64_t kBlock = 16 * 1024;

// What every call on a closed client answers.
inline const Error kClosed("p2p: client closed");

// A few threads on which waiting reads finish: the pread and the callback.
class Pool {
 public:
  explicit Pool(int threads);
  ~Pool();
  // Runs fn on a pool thread, or inline once the pool has stopped.
  void post(std::function<void()> fn);
  // Runs what is queued, then joins the threads.
  void stop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

// What the disk layer knows of one open storage: which 16 KiB blocks are on
// disk, how many new bytes arrived, whether the storage has been released.
// Written on the network thread, read by readers and by drop.
class StorageState {
 public:
  StorageState(const lt::file_storage& fs, const lt::sha1_hash& ih, std::string storedName);

  const lt::file_storage* filesId() const { return filesId_; }
  const lt::sha1_hash& infoHash() const { return ih_; }
  // The entry in the save folder that holds this torrent's data: libtorrent's
  // name, or another one when a torrent held already had that name.
  const std::string& storedName() const { return storedName_; }
  // The libtorrent torrent this storage belongs to (an identity, never
  // dereferenced): two torrents of one hash may overlap while one is removed.
  void setOwner(const void* torrent) { owner_ = torrent; }
  const void* owner() const { return owner_; }
  // Where file i of fs (the torrent's own file list) lies below savePath.
  std::string filePath(const lt::file_storage& fs, lt::file_index_t i, const std::string& savePath) const;

  // The clears of a piece submitted so far. A write carries the count from
  // its submission to markWritten, which counts new bytes as useful.
  std::uint32_t clears(int piece);
  void markWritten(int piece, int start, int length, std::uint32_t clearsAtSubmit);
  void markPiece(int piece);  // held by a check: not counted
  // A piece failed its check: from beginClear on none of its bytes is
  // readable. Writes of the failed data still complete in between (libtorrent
  // submits the clear behind them), and even after endClear: libtorrent's
  // disk threads can queue a clear's completion before those of the writes
  // it waited for. Only writes submitted after the clear (the refetch) make
  // its blocks readable again.
  void beginClear(int piece);
  void endClear(int piece);
  std::vector<int> failedPieces();
  void release();
  bool waitReleased(std::chrono::milliseconds bound);
  bool released();

  // Bytes at hand from the torrent offset on, at most max.
  std::int64_t available(std::int64_t offset, std::int64_t max);
  // Calls wake (once, from any thread) when the block holding offset is written
  // or wakeAll runs. Returns 0 when that block is already there (no call).
  std::uint64_t waitFor(std::int64_t offset, std::function<void()> wake);
  void cancelWait(std::uint64_t id);
  // The blocks readers wait for (torrent offsets of their starts), each with
  // the earliest time a read began to wait there.
  std::map<std::int64_t, std::chrono::steady_clock::time_point> waits();
  void wakeAll();
  std::int64_t useful();

 private:
  std::int64_t blockIndex(std::int64_t offset) const;
  void wakeBlock(std::int64_t block, std::unique_lock<std::mutex>& lk);

  const lt::file_storage* filesId_;
  lt::sha1_hash ih_;
  std::string storedName_;
  const void* owner_ = nullptr;
  std::int64_t pieceLength_;
  std::int64_t blocksPerPiece_;
  std::int64_t totalSize_;
  int numPieces_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> blocks_;
  std::vector<bool> counted_;  // written by us since the last clear: useful bytes
  std::int64_t useful_ = 0;
  std::vector<int> failed_;
  std::map<int, int> clearing_;  // piece -> clears submitted, not yet completed
  std::map<int, std::uint32_t> clears_;  // piece -> clears submitted ever (pieces that failed)
  bool released_ = false;
  std::uint64_t nextWaiter_ = 0;
  struct Waiter {
    std::int64_t block;
    std::function<void()> wake;
    std::chrono::steady_clock::time_point since;
  };
  std::map<std::uint64_t, Waiter> waiters_;
};

// The storages currently open, so a handle can find its own once its
// metadata is known (matched by the identity of its file list).
struct DiskRegistry {
  std::mutex mu;
  std::vector<std::shared_ptr<StorageState>> live;
  // Closed storages whose data the dropping side may still be deleting: their
  // names are not given to new storages until the drop releases them.
  std::vector<std::shared_ptr<StorageState>> closing;

  std::shared_ptr<StorageState> find(const lt::file_storage* fs);
  std::shared_ptr<StorageState> findByHash(const lt::sha1_hash& ih);
  std::shared_ptr<StorageState> findByOwner(const void* torrent);
  bool nameTaken(const std::string& storedName);  // under mu
  void releaseName(const lt::sha1_hash& ih);
};

lt::disk_io_constructor_type diskConstructor(std::shared_ptr<DiskRegistry> reg);

// The same layer around another disk back end (tests put a scripted one here).
lt::disk_io_constructor_type diskConstructor(std::shared_ptr<DiskRegistry> reg, lt::disk_io_constructor_type inner);

// Peers the stall watch wants gone. It runs on the alert pump, which cannot
// reach a connection; each connection's plugin looks here at its next tick
// (on libtorrent's network thread) and disconnects itself.
class LetGo {
 public:
  void add(const lt::sha1_hash& ih, const lt::tcp::endpoint& peer);
  // True, once, when the peer was added within the last few seconds.
  bool take(const lt::sha1_hash& ih, const lt::tcp::endpoint& peer);

 private:
  std::mutex mu_;
  std::map<std::pair<lt::sha1_hash, lt::tcp::endpoint>, std::chrono::steady_clock::time_point> peers_;
};

class HandleImpl;

struct ClientCore : std::enable_shared_from_this<ClientCore> {
  ClientSettings settings;
  std::shared_ptr<DiskRegistry> disk = std::make_shared<DiskRegistry>();
  std::shared_ptr<Pool> pool;
  std::shared_ptr<LetGo> letGo = std::make_shared<LetGo>();

  // Held shared while the session is used, exclusively to destroy it.
  std::shared_mutex sesMu;
  std::unique_ptr<lt::session> ses;

  std::mutex mu;  // torrents, closed
  std::map<InfoHash, std::shared_ptr<HandleImpl>> torrents;
  bool closed = false;

  std::mutex errMu;
  std::vector<std::string> errors;
  // The client's own log lines: a few per kind and minute.
  LogLimiter logLimit{5, std::chrono::minutes(1)};

  // Torrents asked out of the session whose removal libtorrent has not yet
  // confirmed (torrent_removed_alert, read by the pump).
  struct Removals {
    std::mutex mu;
    std::condition_variable cv;
    std::multiset<InfoHash> pending;
    void begin(const InfoHash& ih);
    void end(const InfoHash& ih);
    // True once ih has no removal pending, false when bound passed first.
    bool wait(const InfoHash& ih, std::chrono::milliseconds bound);
  } removals;

  std::thread pump;
  std::atomic<bool> stopPump{false};
  std::once_flag closeOnce;
  std::vector<std::string> closeResult;

  bool isClosed() {
    std::lock_guard lk(mu);
    return closed;
  }
  void noteError(std::string text);
  void logFault(const std::string& kind, std::string text);
  void runPump();
  void watchStalls();
  void handleAlerts(std::vector<lt::alert*>& alerts);
  std::shared_ptr<HandleImpl> byLtHandle(const lt::torrent_handle& h);

  Result<AddResult> add(const InfoHash& ih);
  TorrentHandlePtr lookup(const InfoHash& ih);
  Error drop(const std::shared_ptr<HandleImpl>& h, const std::function<void()>& whileNameHeld);
  Error dropStorage(const std::shared_ptr<HandleImpl>& h);
  std::vector<std::string> close();
};

class HandleImpl : public TorrentHandle, public std::enable_shared_from_this<HandleImpl> {
 public:
  HandleImpl(std::weak_ptr<ClientCore> core, InfoHash ih, lt::torrent_handle h);

  InfoHash infoHash() const override { return ih_; }
  Error addTrackers(const std::vector<std::vector<std::string>>& tiers) override;
  Signal& metadataReady() override { return ready_; }
  std::optional<TorrentMetadata> metadata() override;
  std::shared_ptr<const std::vector<TorrentFile>> files() override;
  Error skip(const TorrentFile& file) override;
  Result<std::unique_ptr<FileReader>> openReader(std::int64_t offset, std::int64_t length) override;
  Result<TorrentCounters> counters() override;

  // Called from the alert pump on the first check after the metadata.
  void onChecked();
  void onPieceFinished(int piece);
  // Marks the handle dropped; true for the one caller that must remove it.
  bool markDropped();
  bool dropped();
  // Wakes waiting reads so they fail (or finish from bytes at hand).
  void wakeReaders();
  const lt::torrent_handle& lt() const { return h_; }
  const void* owner() const { return owner_; }
  std::shared_ptr<StorageState> storage();
  std::shared_ptr<const lt::torrent_info> info();

  // Folds a reader's changes into the union of all readers' wants (a count
  // per piece and level; a piece gets the highest level anyone wants), tells
  // libtorrent what changed in one call, and sets the reader's front
  // deadlines. `placed`: the reader's window was placed anew (a new reader or
  // a seek), so the requests already sent for other pieces are cancelled.
  void changeWants(const std::vector<WantChange>& changes, const std::vector<Deadline>& front, bool placed);
  std::weak_ptr<ClientCore> core() const { return core_; }
  WantCalls wantCalls();
  // Once a second, from the alert pump: reads that wait for a block nobody
  // fetches though a peer could (stall_watch.hpp) are reported and the
  // wedge is broken.
  void watchStalls();

 private:
  Error usable();

  std::weak_ptr<ClientCore> core_;
  InfoHash ih_;
  lt::torrent_handle h_;
  const void* owner_;  // libtorrent's torrent object, as an identity
  Signal ready_;

  std::mutex mu_;
  bool dropped_ = false;
  bool checked_ = false;
  std::shared_ptr<const lt::torrent_info> ti_;
  std::shared_ptr<StorageState> state_;
  std::shared_ptr<const std::vector<TorrentFile>> files_;
  std::optional<TorrentMetadata> meta_;

  // Held across the libtorrent calls too, so two readers' changes reach the
  // session in the order their counts were taken.
  std::mutex wantsMu_;
  WantFold wants_;
  std::vector<int> deadlines_;                      // pieces we gave a deadline
  WantCalls calls_;                                 // what reached libtorrent
  StallWatch stall_;                                // the pump's only
  bool loosened_ = false;  // deadlines taken away by the watch, back at its next look
  std::size_t failedAtForget_ = 0;  // failed pieces when the watch last forgot every peer
};

std::unique_ptr<FileReader> makeReader(std::shared_ptr<HandleImpl> h, std::shared_ptr<const lt::torrent_info> ti,
                                       std::shared_ptr<StorageState> st, std::shared_ptr<Pool> pool,
                                       std::string savePath, std::int64_t offset, std::int64_t length);

// Display paths and names read from the raw info dictionary.
std::shared_ptr<const std::vector<TorrentFile>> buildFiles(const lt::torrent_info& ti);
TorrentMetadata buildMetadata(const lt::torrent_info& ti, const std::string& storedName);

lt::sha1_hash toSha1(const InfoHash& ih);
InfoHash fromSha1(const lt::sha1_hash& h);

}  // namespace p2p::ltclient
