// The disk layer around libtorrent's own. Two reasons it exists:
//  - every file starts skipped, and the stock storage would then keep the
//    data in a part file; the storage is shown priorities without zeros, so
//    bytes land at their real paths where readers pread them;
//  - a block is readable the moment its write completes, long before the
//    piece's hash check, so the write completion is what wakes readers.
#include <libtorrent/session.hpp>

#include "p2p/hex.hpp"
#include "p2p/lt/lt_impl.hpp"

namespace p2p::ltclient {

StorageState::StorageState(const lt::file_storage& fs, const lt::sha1_hash& ih, std::string storedName)
    : filesId_(&fs),
      ih_(ih),
      storedName_(std::move(storedName)),
      pieceLength_(fs.piece_length()),
      blocksPerPiece_((fs.piece_length() + kBlock - 1) / kBlock),
      totalSize_(fs.total_size()),
      numPieces_(fs.num_pieces()),
      blocks_(static_cast<std::size_t>(blocksPerPiece_ * fs.num_pieces()), false),
      counted_(blocks_.size(), false) {}

std::string StorageState::filePath(const lt::file_storage& fs, lt::file_index_t i, const std::string& savePath) const {
  auto rel = fs.file_path(i);
  const auto& name = fs.name();
  if (storedName_ == name || rel.compare(0, name.size(), name) != 0 || (rel.size() > name.size() && rel[name.size()] != '/'))
    return fs.file_path(i, savePath);
  return savePath + "/" + storedName_ + rel.substr(name.size());
}

std::int64_t StorageState::blockIndex(std::int64_t offset) const {
  return (offset / pieceLength_) * blocksPerPiece_ + (offset % pieceLength_) / kBlock;
}

void StorageState::wakeBlock(std::int64_t block, std::unique_lock<std::mutex>& lk) {
  std::vector<std::function<void()>> wake;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (it->second.block == block) {
      wake.push_back(std::move(it->second.wake));
      it = waiters_.erase(it);
    } else {
      ++it;
    }
  }
  lk.unlock();
  for (auto& w : wake) w();
  lk.lock();
}

std::uint32_t StorageState::clears(int piece) {
  std::lock_guard lk(mu_);
  auto it = clears_.find(piece);
  return it == clears_.end() ? 0 : it->second;
}

void StorageState::markWritten(int piece, int start, int length, std::uint32_t clearsAtSubmit) {
  std::unique_lock lk(mu_);
  // Bytes of a piece that failed its check: they arrived (and count once),
  // but they are the failed data, whether its clear is still running or has
  // completed already.
  auto it = clears_.find(piece);
  const bool stale = (it == clears_.end() ? 0 : it->second) != clearsAtSubmit;
  const bool clearing = clearing_.count(piece) > 0;
  const bool cleared = stale && !clearing;
  const bool failed = stale || clearing;
  for (std::int64_t b = start / kBlock; b * kBlock < start + length; ++b) {
    auto idx = piece * blocksPerPiece_ + b;
    if (idx < 0 || idx >= static_cast<std::int64_t>(blocks_.size())) continue;
    auto lo = std::max<std::int64_t>(start, b * kBlock), hi = std::min<std::int64_t>(start + length, (b + 1) * kBlock);
    // Its clear has reset what counts as new for the refetch: this arrival
    // counts without taking the refetch's count.
    if (cleared) {
      useful_ += hi - lo;
      continue;
    }
    // A piece's check can end before its last write's completion runs, so
    // what counts as new is tracked apart from what is readable.
    if (!counted_[idx]) {
      counted_[idx] = true;
      useful_ += hi - lo;
    }
    if (failed) continue;
    blocks_[idx] = true;
    if (!waiters_.empty()) wakeBlock(idx, lk);
  }
}

void StorageState::markPiece(int piece) {
  std::unique_lock lk(mu_);
  for (std::int64_t b = 0; b < blocksPerPiece_; ++b) {
    auto idx = piece * blocksPerPiece_ + b;
    if (idx < 0 || idx >= static_cast<std::int64_t>(blocks_.size())) continue;
    blocks_[idx] = true;
    if (!waiters_.empty()) wakeBlock(idx, lk);
  }
}

void StorageState::beginClear(int piece) {
  std::lock_guard lk(mu_);
  ++clearing_[piece];
  ++clears_[piece];
  for (std::int64_t b = 0; b < blocksPerPiece_; ++b) {
    auto idx = piece * blocksPerPiece_ + b;
    if (idx >= 0 && idx < static_cast<std::int64_t>(blocks_.size())) blocks_[idx] = false;
  }
}

void StorageState::endClear(int piece) {
  std::lock_guard lk(mu_);
  auto it = clearing_.find(piece);
  if (it == clearing_.end()) return;
  failed_.push_back(piece);
  if (--it->second > 0) return;
  clearing_.erase(it);
  // The refetch is new data again.
  for (std::int64_t b = 0; b < blocksPerPiece_; ++b) {
    auto idx = piece * blocksPerPiece_ + b;
    if (idx >= 0 && idx < static_cast<std::int64_t>(blocks_.size())) blocks_[idx] = counted_[idx] = false;
  }
}

void StorageState::release() {
  {
    std::lock_guard lk(mu_);
    released_ = true;
  }
  cv_.notify_all();
  wakeAll();
}

bool StorageState::waitReleased(std::chrono::milliseconds bound) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, bound, [&] { return released_; });
}

bool StorageState::released() {
  std::lock_guard lk(mu_);
  return released_;
}

std::int64_t StorageState::available(std::int64_t offset, std::int64_t max) {
  std::lock_guard lk(mu_);
  std::int64_t n = 0;
  while (n < max && offset + n < totalSize_) {
    auto idx = blockIndex(offset + n);
    if (!blocks_[idx]) break;
    auto blockEnd = (offset + n) - ((offset + n) % pieceLength_) % kBlock + kBlock;
    // A block never crosses a piece boundary.
    auto pieceEnd = ((offset + n) / pieceLength_ + 1) * pieceLength_;
    n = std::min({blockEnd, pieceEnd, totalSize_}) - offset;
  }
  return std::min(n, max);
}

std::uint64_t StorageState::waitFor(std::int64_t offset, std::function<void()> wake) {
  std::lock_guard lk(mu_);
  auto idx = blockIndex(offset);
  if (idx < static_cast<std::int64_t>(blocks_.size()) && blocks_[idx]) return 0;
  auto id = ++nextWaiter_;
  waiters_.emplace(id, Waiter{idx, std::move(wake), std::chrono::steady_clock::now()});
  return id;
}

std::map<std::int64_t, std::chrono::steady_clock::time_point> StorageState::waits() {
  std::lock_guard lk(mu_);
  std::map<std::int64_t, std::chrono::steady_clock::time_point> out;
  for (const auto& [id, w] : waiters_) {
    auto at = (w.block / blocksPerPiece_) * pieceLength_ + (w.block % blocksPerPiece_) * kBlock;
    auto [it, fresh] = out.try_emplace(at, w.since);
    if (!fresh) it->second = std::min(it->second, w.since);
  }
  return out;
}

void StorageState::cancelWait(std::uint64_t id) {
  std::lock_guard lk(mu_);
  waiters_.erase(id);
}

void StorageState::wakeAll() {
  std::map<std::uint64_t, Waiter> all;
  {
    std::lock_guard lk(mu_);
    all.swap(waiters_);
  }
  for (auto& [id, w] : all) w.wake();
}

std::vector<int> StorageState::failedPieces() {
  std::lock_guard lk(mu_);
  return failed_;
}

std::int64_t StorageState::useful() {
  std::lock_guard lk(mu_);
  return useful_;
}

std::shared_ptr<StorageState> DiskRegistry::find(const lt::file_storage* fs) {
  std::lock_guard lk(mu);
  for (auto& s : live)
    if (s->filesId() == fs) return s;
  return nullptr;
}

std::shared_ptr<StorageState> DiskRegistry::findByHash(const lt::sha1_hash& ih) {
  std::lock_guard lk(mu);
  for (auto& s : live)
    if (s->infoHash() == ih) return s;
  return nullptr;
}

std::shared_ptr<StorageState> DiskRegistry::findByOwner(const void* torrent) {
  std::lock_guard lk(mu);
  for (auto& s : live)
    if (s->owner() == torrent) return s;
  return nullptr;
}

bool DiskRegistry::nameTaken(const std::string& storedName) {
  for (auto& s : closing)
    if (s->storedName() == storedName) return true;
  return false;
}

void DiskRegistry::releaseName(const lt::sha1_hash& ih) {
  std::lock_guard lk(mu);
  std::erase_if(closing, [&](const auto& s) { return s->infoHash() == ih; });
}

namespace {

// A copy of the file list in which no file is a symbolic link (a torrent's
// metadata must never make us create a link: it could point anywhere) and
// whose first path element is `name`; null when the list already is so.
std::unique_ptr<lt::file_storage> remapped(const lt::file_storage& fs, const std::string& name) {
  bool any = name != fs.name();
  for (auto i : fs.file_range())
    if (fs.file_flags(i) & lt::file_storage::flag_symlink) any = true;
  if (!any) return nullptr;
  auto out = std::make_unique<lt::file_storage>();
  out->set_piece_length(fs.piece_length());
  for (auto i : fs.file_range()) {
    auto flags = fs.file_flags(i) & ~lt::file_storage::flag_symlink;
    auto path = fs.file_path(i);
    if (path.compare(0, fs.name().size(), fs.name()) == 0) path = name + path.substr(fs.name().size());
    out->add_file(path, fs.file_size(i), flags);
  }
  out->set_name(name);
  out->set_num_pieces(fs.num_pieces());
  return out;
}

std::string hexOf(const lt::sha1_hash& h) { return hexEncode(h.data(), h.size()); }

// The writes of each piece whose completions libtorrent has not been handed
// yet, and the clears of that piece waiting for them. libtorrent's disk
// threads can queue a clear's completion before those of the writes the
// clear waited for; libtorrent then restores the failed piece as never
// downloaded, and a write completion that comes after that marks its block
// as finished, on a piece that is never checked again: nobody asks for that
// block any more, and a reader waiting there waits for good (a one-block
// piece stuck "finished, not had" with its honest seeder connected). So a
// clear's completion is handed on only after those of the writes before it.
class PieceWrites {
 public:
  using Key = std::pair<int, int>;  // storage, piece
  void begin(Key k) {
    std::lock_guard lk(mu_);
    ++pending_[k].writes;
  }
  void end(Key k) {
    std::vector<std::function<void()>> after;
    {
      std::lock_guard lk(mu_);
      auto it = pending_.find(k);
      if (it == pending_.end() || --it->second.writes > 0) return;
      after = std::move(it->second.after);
      pending_.erase(it);
    }
    for (auto& f : after) f();
  }
  // Keeps fn until the piece's writes so far have completed; false (fn not
  // kept) when none is pending.
  bool afterWrites(Key k, std::function<void()> fn) {
    std::lock_guard lk(mu_);
    auto it = pending_.find(k);
    if (it == pending_.end()) return false;
    it->second.after.push_back(std::move(fn));
    return true;
  }

 private:
  struct Pending {
    int writes = 0;
    std::vector<std::function<void()>> after;
  };
  std::mutex mu_;
  std::map<Key, Pending> pending_;
};

class Decorator final : public lt::disk_interface {
 public:
  Decorator(std::unique_ptr<lt::disk_interface> inner, std::shared_ptr<DiskRegistry> reg)
      : inner_(std::move(inner)), reg_(std::move(reg)) {}

  lt::storage_holder new_torrent(const lt::storage_params& p, const std::shared_ptr<void>& torrent) override {
    auto e = std::make_unique<Entry>();
    const lt::file_storage* mapped = p.mapped_files;
    const auto& files = mapped ? *mapped : p.files;
    // Two torrents of one name held at once would write into one file and
    // serve each other's bytes: a later one goes under its info hash.
    std::string name = files.name();
    bool taken = false;
    for (auto& [idx, other] : entries_)
      if (other->path == p.path && other->state->storedName() == name) taken = true;
    {
      // A dropped torrent's name stays its own until its data is deleted.
      std::lock_guard lk(reg_->mu);
      if (reg_->nameTaken(name)) taken = true;
    }
    if (taken) name = hexOf(p.info_hash);
    e->state = std::make_shared<StorageState>(p.files, p.info_hash, name);
    e->state->setOwner(torrent.get());
    e->prios = visible(p.priorities);
    e->noLinks = remapped(files, name);
    if (e->noLinks) mapped = e->noLinks.get();
    e->path = p.path;
    lt::storage_params q(p.files, mapped, e->path, p.mode, e->prios, p.info_hash);
    e->inner = inner_->new_torrent(q, torrent);
    lt::storage_index_t idx = e->inner;
    {
      std::lock_guard lk(reg_->mu);
      reg_->live.push_back(e->state);
    }
    entries_[idx] = std::move(e);
    return lt::storage_holder(idx, *this);
  }

  void remove_torrent(lt::storage_index_t idx) override {
    auto it = entries_.find(idx);
    if (it == entries_.end()) return;
    auto e = std::move(it->second);
    entries_.erase(it);
    auto st = e->state;
    e.reset();  // closes the inner storage
    {
      std::lock_guard lk(reg_->mu);
      std::erase(reg_->live, st);
      reg_->closing.push_back(st);
    }
    st->release();
  }

  void async_read(lt::storage_index_t s, const lt::peer_request& r,
                  std::function<void(lt::disk_buffer_holder, const lt::storage_error&)> h,
                  lt::disk_job_flags_t f) override {
    inner_->async_read(s, r, std::move(h), f);
  }

  bool async_write(lt::storage_index_t s, const lt::peer_request& r, const char* buf,
                   std::shared_ptr<lt::disk_observer> o, std::function<void(const lt::storage_error&)> h,
                   lt::disk_job_flags_t f) override {
    std::shared_ptr<StorageState> st;
    if (auto it = entries_.find(s); it != entries_.end()) st = it->second->state;
    int piece = static_cast<int>(r.piece), start = r.start, len = r.length;
    auto clears = st ? st->clears(piece) : 0;
    const PieceWrites::Key key{static_cast<int>(s), piece};
    writes_->begin(key);
    return inner_->async_write(
        s, r, buf, std::move(o),
        [st, piece, start, len, clears, key, writes = writes_, h = std::move(h)](const lt::storage_error& ec) {
          if (st && !ec) st->markWritten(piece, start, len, clears);
          h(ec);
          writes->end(key);
        },
        f);
  }

  void async_hash(lt::storage_index_t s, lt::piece_index_t p, lt::span<lt::sha256_hash> v2, lt::disk_job_flags_t f,
                  std::function<void(lt::piece_index_t, const lt::sha1_hash&, const lt::storage_error&)> h) override {
    inner_->async_hash(s, p, v2, f, std::move(h));
  }
  void async_hash2(lt::storage_index_t s, lt::piece_index_t p, int off, lt::disk_job_flags_t f,
                   std::function<void(lt::piece_index_t, const lt::sha256_hash&, const lt::storage_error&)> h) override {
    inner_->async_hash2(s, p, off, f, std::move(h));
  }
  void async_move_storage(lt::storage_index_t s, std::string p, lt::move_flags_t f,
                          std::function<void(lt::status_t, const std::string&, const lt::storage_error&)> h) override {
    inner_->async_move_storage(s, std::move(p), f, std::move(h));
  }
  void async_release_files(lt::storage_index_t s, std::function<void()> h) override {
    inner_->async_release_files(s, std::move(h));
  }
  void async_check_files(lt::storage_index_t s, const lt::add_torrent_params* rd,
                         lt::aux::vector<std::string, lt::file_index_t> links,
                         std::function<void(lt::status_t, const lt::storage_error&)> h) override {
    // Hard links to other torrents' files are never wanted either.
    for (auto& l : links) l.clear();
    inner_->async_check_files(s, rd, std::move(links), std::move(h));
  }
  void async_stop_torrent(lt::storage_index_t s, std::function<void()> h) override {
    inner_->async_stop_torrent(s, std::move(h));
  }
  void async_rename_file(lt::storage_index_t s, lt::file_index_t i, std::string n,
                         std::function<void(const std::string&, lt::file_index_t, const lt::storage_error&)> h) override {
    inner_->async_rename_file(s, i, std::move(n), std::move(h));
  }
  void async_delete_files(lt::storage_index_t s, lt::remove_flags_t o,
                          std::function<void(const lt::storage_error&)> h) override {
    inner_->async_delete_files(s, o, std::move(h));
  }
  void async_set_file_priority(
      lt::storage_index_t s, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
      std::function<void(const lt::storage_error&, lt::aux::vector<lt::download_priority_t, lt::file_index_t>)> h)
      override {
    // The torrent keeps its own vector (with zeros); the storage sees none.
    auto mine = prio;
    inner_->async_set_file_priority(
        s, visible(prio),
        [mine = std::move(mine), h = std::move(h)](const lt::storage_error& ec,
                                                   lt::aux::vector<lt::download_priority_t, lt::file_index_t>) {
          h(ec, mine);
        });
  }
  void async_clear_piece(lt::storage_index_t s, lt::piece_index_t p, std::function<void(lt::piece_index_t)> h) override {
    // A piece failed its hash check: its bytes must not be served again
    // before the refetch has been written. The clear waits for every write
    // submitted before it, and libtorrent hands the piece out for a refetch
    // once it hears of the clear: only after the completions of those
    // writes (PieceWrites).
    std::shared_ptr<StorageState> st;
    if (auto it = entries_.find(s); it != entries_.end()) st = it->second->state;
    if (st) st->beginClear(static_cast<int>(p));
    const PieceWrites::Key key{static_cast<int>(s), static_cast<int>(p)};
    inner_->async_clear_piece(
        s, p, [st, key, writes = writes_, h = std::move(h)](lt::piece_index_t done) {
          if (st) st->endClear(key.second);
          if (!writes->afterWrites(key, [h, done] { h(done); })) h(done);
        });
  }
  void update_stats_counters(lt::counters& c) const override { inner_->update_stats_counters(c); }
  std::vector<lt::open_file_state> get_status(lt::storage_index_t s) const override { return inner_->get_status(s); }
  void abort(bool wait) override {
    inner_->abort(wait);
  }
  void submit_jobs() override { inner_->submit_jobs(); }
  void settings_updated() override { inner_->settings_updated(); }

  ~Decorator() override {
    // Storages still open at teardown are released with the inner layer.
    for (auto& [idx, e] : entries_) {
      auto st = e->state;
      e->inner = lt::storage_holder();
      st->release();
    }
    entries_.clear();
    std::lock_guard lk(reg_->mu);
    reg_->live.clear();
  }

 private:
  struct Entry {
    lt::storage_holder inner;
    std::shared_ptr<StorageState> state;
    lt::aux::vector<lt::download_priority_t, lt::file_index_t> prios;
    std::unique_ptr<lt::file_storage> noLinks;
    std::string path;
    ~Entry() { inner = lt::storage_holder(); }
  };

  static lt::aux::vector<lt::download_priority_t, lt::file_index_t> visible(
      const lt::aux::vector<lt::download_priority_t, lt::file_index_t>& p) {
    auto out = p;
    for (auto& x : out)
      if (x == lt::dont_download) x = lt::low_priority;
    return out;
  }

  std::unique_ptr<lt::disk_interface> inner_;
  std::shared_ptr<DiskRegistry> reg_;
  std::map<lt::storage_index_t, std::unique_ptr<Entry>> entries_;
  std::shared_ptr<PieceWrites> writes_ = std::make_shared<PieceWrites>();
};

}  // namespace

lt::disk_io_constructor_type diskConstructor(std::shared_ptr<DiskRegistry> reg) {
  return diskConstructor(std::move(reg), lt::default_disk_io_constructor);
}

lt::disk_io_constructor_type diskConstructor(std::shared_ptr<DiskRegistry> reg, lt::disk_io_constructor_type inner) {
  return [reg, inner](lt::io_context& ios, const lt::settings_interface& s, lt::counters& c)
             -> std::unique_ptr<lt::disk_interface> { return std::make_unique<Decorator>(inner(ios, s, c), reg); };
}

Pool::Pool(int threads) {
  for (int i = 0; i < threads; ++i)
    threads_.emplace_back([this] {
      for (;;) {
        std::function<void()> fn;
        {
          std::unique_lock lk(mu_);
          cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
          if (q_.empty()) return;
          fn = std::move(q_.front());
          q_.pop_front();
        }
        fn();
      }
    });
}

Pool::~Pool() { stop(); }

void Pool::post(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!stop_) {
      q_.push_back(std::move(fn));
      cv_.notify_one();
      return;
    }
  }
  fn();
}

void Pool::stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  threads_.clear();
}

}  // namespace p2p::ltclient
