// A reader over a byte range of one torrent. Reads are served from the
// files on disk as soon as the 16 KiB blocks holding the bytes are written;
// waiting and copying happen on the client's pool, never on the caller.
#include <fcntl.h>
#include <unistd.h>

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
  std::atomic<bool> done{false};
};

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
      std::lock_guard lk(mu_);
      if (closed_) return fail(op, Error("p2p: reader closed"));
      if (op_) return fail(op, Error("p2p: a read is already waiting"));
      pos = pos_;
      if (pos >= length_ || size == 0) {
        pool_->post([op, eof = pos >= length_] { op->cb({}, 0, eof); });
        return;
      }
      op_ = op;
    }
    updateWindow(pos);
    attempt(op);
  }

  void cancel() {
    std::shared_ptr<Op> op;
    std::uint64_t id;
    {
      std::lock_guard lk(mu_);
      op = std::move(op_);
      id = waitId_;
      waitId_ = 0;
    }
    if (!op) return;
    st_->cancelWait(id);
    finishError(op, Error("p2p: read cancelled"));
  }

  Result<std::int64_t> seek(std::int64_t off, Whence whence) {
    std::int64_t base;
    bool moved;
    {
      std::lock_guard lk(mu_);
      if (closed_) return {0, Error("p2p: reader closed")};
      base = whence == Whence::start ? 0 : whence == Whence::current ? pos_ : length_;
      if ((off > 0 && base > INT64_MAX - off)) return {0, Error("p2p: seek: position out of range")};
      auto np = base + off;
      if (np < 0) return {0, Error("p2p: seek: negative position")};
      moved = np != pos_;
      pos_ = np;
    }
    // Somewhere else: the old window is no longer wanted until a read.
    if (moved) clearWindow();
    return {pos(), {}};
  }

  void close() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    cancel();
    clearWindow();
  }

 private:
  std::int64_t pos() {
    std::lock_guard lk(mu_);
    return pos_;
  }

  int pieceOf(std::int64_t torrentOffset) const {
    return static_cast<int>(torrentOffset / ti_->piece_length());
  }

  void updateWindow(std::int64_t pos) {
    if (pos >= length_) return clearWindow();
    std::int64_t ra;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      ra = readahead_;
    }
    int first = pieceOf(offset_ + pos);
    int last = pieceOf(offset_ + std::min(length_, pos + std::max<std::int64_t>(ra, 1)) - 1);
    std::vector<int> add, remove;
    {
      std::lock_guard lk(winMu_);
      if (has_ && first == first_ && last == last_) return;
      for (int p = first; p <= last; ++p)
        if (!has_ || p < first_ || p > last_) add.push_back(p);
      if (has_)
        for (int p = first_; p <= last_; ++p)
          if (p < first || p > last) remove.push_back(p);
      has_ = true;
      first_ = first;
      last_ = last;
      // Count the new wants before the old end, so shared pieces never hit 0.
      h_->changeWants(add, remove);
    }
    h_->placeWindow(first, last);
  }

  void clearWindow() {
    std::lock_guard lk(winMu_);
    if (!has_) return;
    std::vector<int> remove;
    for (int p = first_; p <= last_; ++p) remove.push_back(p);
    has_ = false;
    h_->changeWants({}, remove);
  }

  bool current(const std::shared_ptr<Op>& op) {
    std::lock_guard lk(mu_);
    return op_ == op;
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

  // A block counted as written but not yet found in its file was seen once
  // in the tests; the read looks again a few times before it fails.
  void copy(const std::shared_ptr<Op>& op, std::int64_t at, std::int64_t n, int tries = 0) {
    if (!current(op)) return;
    auto failOrRetry = [&](Error e) {
      if (tries < 50 && !gone()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return copy(op, at, n, tries + 1);
      }
      finishError(op, std::move(e));
    };
    const auto& fs = ti_->files();
    auto piece = lt::piece_index_t(pieceOf(at));
    auto slices = fs.map_block(piece, at % ti_->piece_length(), n);
    char* out = op->buf;
    for (auto& s : slices) {
      if (fs.pad_file_at(s.file_index)) {
        std::memset(out, 0, static_cast<std::size_t>(s.size));
        out += s.size;
        continue;
      }
      auto path = st_->filePath(fs, s.file_index, savePath_);
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return failOrRetry(Error("p2p: read " + path + ": " + std::strerror(errno)));
      std::int64_t got = 0;
      while (got < s.size) {
        auto r = ::pread(fd, out + got, static_cast<std::size_t>(s.size - got), s.offset + got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          int e = errno;
          ::close(fd);
          return failOrRetry(Error("p2p: read " + path + ": " + (r < 0 ? std::strerror(e) : "file too short")));
        }
        got += r;
      }
      ::close(fd);
      out += s.size;
    }
    if (op->done.exchange(true)) return;
    std::int64_t pos;
    {
      std::lock_guard lk(mu_);
      if (op_ == op) op_.reset();
      pos_ += n;
      pos = pos_;
    }
    // The window follows the position, also while the caller is busy.
    updateWindow(pos);
    op->cb({}, static_cast<std::size_t>(n), pos >= length_);
  }

  void fail(const std::shared_ptr<Op>& op, Error e) {
    op->done = true;
    pool_->post([op, e] { op->cb(e, 0, false); });
  }

  void finishError(const std::shared_ptr<Op>& op, Error e) {
    if (op->done.exchange(true)) return;
    {
      std::lock_guard lk(mu_);
      if (op_ == op) op_.reset();
    }
    op->cb(e, 0, false);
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
  std::shared_ptr<Op> op_;
  std::uint64_t waitId_ = 0;

  std::mutex winMu_;  // the window and its wants change together
  bool has_ = false;
  int first_ = 0, last_ = 0;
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
