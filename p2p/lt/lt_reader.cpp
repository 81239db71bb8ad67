// A reader over a byte range of one torrent. Reads are served from the
// files on disk as soon as the 16 KiB blocks holding the bytes are written;
// waiting and copying happen on the client's pool, never on the caller.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "p2p/lt/lt_impl.hpp"

namespace p2p::ltclient {

namespace {

constexpr std::int64_t kDefaultReadahead = 16 * 1024 * 1024;

struct Op {
  char* buf;
  std::size_t size;
  FileReader::ReadCallback cb;
  bool claimed = false;  // someone completes it; under Core::mu_
};

class Core;
// The reader whose callback this thread is running, so that a close() from
// inside that callback does not wait for itself.
thread_local const Core* tlsInCallback = nullptr;

// Every completion of a read is claimed exactly once, under mu_; the
// claimant copies into the caller's buffer (if there is anything to copy)
// and runs the callback, and close() waits until no claimant is left. So
// once close() returns, nothing touches the buffer and no callback of this
// reader starts.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(std::shared_ptr<HandleImpl> h, std::shared_ptr<const lt::torrent_info> ti, std::shared_ptr<StorageState> st,
       std::shared_ptr<Pool> pool, std::string savePath, std::int64_t offset, std::int64_t length)
      : h_(std::move(h)), ti_(std::move(ti)), st_(std::move(st)), pool_(std::move(pool)),
        savePath_(std::move(savePath)), offset_(offset), length_(length) {}

  void setReadahead(std::int64_t bytes) {
    std::lock_guard lk(mu_);
    readahead_ = std::max<std::int64_t>(0, bytes);
  }

  void read(char* buf, std::size_t size, FileReader::ReadCallback cb) {
    auto op = std::make_shared<Op>();
    op->buf = buf;
    op->size = size;
    op->cb = std::move(cb);
    std::int64_t pos;
    {
      std::unique_lock lk(mu_);
      if (closed_) {
        // Inline: nothing may run later for a closed reader.
        claim(op, lk);
        lk.unlock();
        return deliver(op, Error("p2p: reader closed"), 0, false);
      }
      if (op_) return later(op, Error("p2p: a read is already waiting"), false, lk);
      // Its caller has gone: nothing may wait, or hold the window, for it.
      if (cancelled_) return later(op, Error("p2p: read cancelled"), false, lk);
      pos = pos_;
      if (pos >= length_ || size == 0) return later(op, {}, pos >= length_, lk);
      op_ = op;
    }
    updateWindow(pos);
    attempt(op);
  }

  void cancel() {
    std::shared_ptr<Op> op;
    std::uint64_t id;
    {
      std::unique_lock lk(mu_);
      cancelled_ = true;
      op = op_;
      id = waitId_;
      if (!op || !claim(op, lk)) return;
      waitId_ = 0;
    }
    st_->cancelWait(id);
    deliver(op, Error("p2p: read cancelled"), 0, false);
  }

  void close() {
    std::vector<std::shared_ptr<Op>> ending;
    {
      std::unique_lock lk(mu_);
      closed_ = true;
      // Completions already handed to the pool end here instead.
      for (auto& op : std::vector(queued_))
        if (claim(op, lk)) ending.push_back(op);
    }
    for (auto& op : ending) deliver(op, Error("p2p: reader closed"), 0, false);
    cancel();
    {
      std::unique_lock lk(mu_);
      idle_.wait(lk, [&] { return busy_ == 0 || tlsInCallback == this; });
    }
    clearWindow();
  }

  Result<std::int64_t> seek(std::int64_t off, Whence whence) {
    std::int64_t base, np;
    bool moved;
    {
      std::lock_guard lk(mu_);
      if (closed_) return {0, Error("p2p: reader closed")};
      base = whence == Whence::start ? 0 : whence == Whence::current ? pos_ : length_;
      if ((off > 0 && base > INT64_MAX - off)) return {0, Error("p2p: seek: position out of range")};
      np = base + off;
      if (np < 0) return {0, Error("p2p: seek: negative position")};
      moved = np != pos_;
      pos_ = np;
    }
    // Somewhere else: the old window is no longer wanted until a read. A
    // position inside it (the parts of a many-part reply, a look at the
    // first bytes and back) keeps it: the next read slides it from there,
    // without a deadline and without placing it anew.
    if (moved) clearWindow(np < length_ ? pieceOf(offset_ + np) : -1);
    return {pos(), {}};
  }

 private:
  // Takes op for completion; false when it is someone else's already.
  bool claim(const std::shared_ptr<Op>& op, std::unique_lock<std::mutex>&) {
    if (op->claimed) return false;
    op->claimed = true;
    if (op_ == op) op_.reset();
    std::erase(queued_, op);
    ++busy_;
    return true;
  }

  // Runs the callback of a claimed op, then lets close() go on.
  void deliver(const std::shared_ptr<Op>& op, Error e, std::size_t n, bool eof) {
    // The callback may end the last owner of this reader.
    auto self = shared_from_this();
    auto outer = tlsInCallback;
    tlsInCallback = this;
    op->cb(std::move(e), n, eof);
    tlsInCallback = outer;
    std::lock_guard lk(mu_);
    if (--busy_ == 0) idle_.notify_all();
  }

  // A completion that needs no bytes, run on the pool (never inside read()),
  // unless close() takes it first. Once the client has closed, its pool
  // runs the job at once on this thread, and the job takes mu_: so mu_ is
  // let go first.
  void later(const std::shared_ptr<Op>& op, Error e, bool eof, std::unique_lock<std::mutex>& lk) {
    queued_.push_back(op);
    lk.unlock();
    pool_->post([self = shared_from_this(), op, e, eof] {
      {
        std::unique_lock lk(self->mu_);
        if (!self->claim(op, lk)) return;
      }
      self->deliver(op, e, 0, eof);
    });
  }

  std::int64_t pos() {
    std::lock_guard lk(mu_);
    return pos_;
  }

  int pieceOf(std::int64_t torrentOffset) const {
    return static_cast<int>(torrentOffset / ti_->piece_length());
  }

  void moveWants(const Window& next) {
    auto changes = windowChanges(wants_, next);
    auto front = frontDeadlines(wants_, next);
    bool placed = !wants_.has && next.has;
    wants_ = next;
    h_->changeWants(changes, front, placed);
  }

  void updateWindow(std::int64_t pos) {
    if (pos >= length_) return clearWindow();
    std::int64_t ra;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      ra = readahead_;
    }
    std::lock_guard lk(winMu_);
    auto next = followWindow(wants_, offset_ + pos, ra, offset_ + length_, ti_->piece_length());
    if (next == wants_) return;
    moveWants(next);
  }

  // Ends the window's wants, unless the piece `keep` (if any) lies inside it.
  void clearWindow(int keep = -1) {
    std::lock_guard lk(winMu_);
    if (!wants_.has || (keep >= 0 && seekKeepsWindow(wants_, keep))) return;
    moveWants(Window{});
  }

  void attempt(const std::shared_ptr<Op>& op) {
    std::int64_t pos;
    {
      std::lock_guard lk(mu_);
      if (op_ != op) return;
      waitId_ = 0;
      pos = pos_;
    }
    auto want = std::min<std::int64_t>(static_cast<std::int64_t>(op->size), length_ - pos);
    auto at = offset_ + pos;
    if (auto n = st_->available(at, want); n > 0) {
      pool_->post([self = shared_from_this(), op, at, n] { self->copy(op, at, n); });
      return;
    }
    if (gone()) return finishError(op, Error("p2p: torrent dropped"));
    std::weak_ptr<Core> weak = weak_from_this();
    auto pool = pool_;
    auto id = st_->waitFor(at, [weak, op, pool] {
      pool->post([weak, op] {
        if (auto self = weak.lock()) self->attempt(op);
      });
    });
    if (id == 0) {
      // Written between the two looks.
      pool_->post([self = shared_from_this(), op] { self->attempt(op); });
      return;
    }
    {
      std::lock_guard lk(mu_);
      if (op_ == op) waitId_ = id;
    }
    // A drop that woke everybody before we registered would leave us
    // waiting for good: look once more.
    if (gone()) {
      st_->cancelWait(id);
      pool_->post([self = shared_from_this(), op] {
        auto want2 = std::min<std::int64_t>(static_cast<std::int64_t>(op->size), self->length_ - self->pos());
        if (self->st_->available(self->offset_ + self->pos(), want2) > 0) return self->attempt(op);
        self->finishError(op, Error("p2p: torrent dropped"));
      });
    }
  }

  bool gone() { return h_->dropped() || st_->released(); }

  void copy(const std::shared_ptr<Op>& op, std::int64_t at, std::int64_t n) {
    {
      std::unique_lock lk(mu_);
      if (op_ != op || !claim(op, lk)) return;
      waitId_ = 0;
    }
    // The op is ours from here: close() waits for this copy and its callback.
    // A block counts as written only once its write has completed, and the
    // file then holds it for pread: no second look is needed.
    if (auto err = copyInto(op->buf, at, n)) return deliver(op, std::move(err), 0, false);
    std::int64_t pos;
    {
      std::lock_guard lk(mu_);
      pos_ += n;
      pos = pos_;
    }
    // The window follows the position, also while the caller is busy.
    updateWindow(pos);
    deliver(op, {}, static_cast<std::size_t>(n), pos >= length_);
  }

  Error copyInto(char* out, std::int64_t at, std::int64_t n) {
    const auto& fs = ti_->files();
    auto piece = lt::piece_index_t(pieceOf(at));
    auto slices = fs.map_block(piece, at % ti_->piece_length(), n);
    for (auto& s : slices) {
      if (fs.pad_file_at(s.file_index)) {
        std::memset(out, 0, static_cast<std::size_t>(s.size));
        out += s.size;
        continue;
      }
      auto path = st_->filePath(fs, s.file_index, savePath_);
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return Error("p2p: read " + path + ": " + std::strerror(errno));
      std::int64_t got = 0;
      while (got < s.size) {
        auto r = ::pread(fd, out + got, static_cast<std::size_t>(s.size - got), s.offset + got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          int e = errno;
          ::close(fd);
          return Error("p2p: read " + path + ": " + (r < 0 ? std::strerror(e) : "file too short"));
        }
        got += r;
      }
      ::close(fd);
      out += s.size;
    }
    return {};
  }

  void finishError(const std::shared_ptr<Op>& op, Error e) {
    {
      std::unique_lock lk(mu_);
      if (!claim(op, lk)) return;
    }
    deliver(op, std::move(e), 0, false);
  }

  std::shared_ptr<HandleImpl> h_;
  std::shared_ptr<const lt::torrent_info> ti_;
  std::shared_ptr<StorageState> st_;
  std::shared_ptr<Pool> pool_;
  std::string savePath_;
  const std::int64_t offset_, length_;

  std::mutex mu_;
  std::int64_t pos_ = 0;
  std::int64_t readahead_ = kDefaultReadahead;
  bool closed_ = false;
  bool cancelled_ = false;  // sticky: every later read fails at once
  std::shared_ptr<Op> op_;                   // the read waiting for bytes
  std::vector<std::shared_ptr<Op>> queued_;  // completions handed to the pool
  int busy_ = 0;                             // claimed, callback not yet over
  std::condition_variable idle_;
  std::uint64_t waitId_ = 0;

  std::mutex winMu_;  // the window and its wants change together
  Window wants_;
};

class Reader final : public FileReader {
 public:
  explicit Reader(std::shared_ptr<Core> c) : c_(std::move(c)) {}
  ~Reader() override { c_->close(); }
  // Reads never wait for the hash check; there is no slower mode to switch.
  void setResponsive() override {}
  void setReadahead(std::int64_t bytes) override { c_->setReadahead(bytes); }
  void asyncRead(char* buf, std::size_t size, ReadCallback cb) override { c_->read(buf, size, std::move(cb)); }
  void cancel() override { c_->cancel(); }
  Result<std::int64_t> seek(std::int64_t offset, Whence whence) override { return c_->seek(offset, whence); }
  void close() override { c_->close(); }

 private:
  std::shared_ptr<Core> c_;
};

}  // namespace

std::unique_ptr<FileReader> makeReader(std::shared_ptr<HandleImpl> h, std::shared_ptr<const lt::torrent_info> ti,
                                       std::shared_ptr<StorageState> st, std::shared_ptr<Pool> pool,
                                       std::string savePath, std::int64_t offset, std::int64_t length) {
  return std::make_unique<Reader>(std::make_shared<Core>(std::move(h), std::move(ti), std::move(st), std::move(pool),
                                                         std::move(savePath), offset, length));
}

}  // namespace p2p::ltclient
