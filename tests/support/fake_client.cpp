/*
 * Simulates a torrent client in memory, so that reads finish, wait or fail according to what the
 * test has made available. A read parks its callback in a reader state, which the reader object
 * owns and the torrent lists weakly. Making bytes available or dropping the torrent walks that
 * list and retries each parked read. Locks nest in one order, reader state, then torrent, then
 * client, and read callbacks run after all three are released. Metadata has to be given before a
 * reader can be opened.
 */
#include "tests/support/fake_client.hpp"

#include <algorithm>
#include <cstring>

namespace vtest {

// Shared by the reader object and, through weak pointers, the torrent's wake-up path. Its mutex
// guards the fields below; the strong pointer to the torrent keeps the content alive while a
// reader exists.
struct FakeTorrent::ReaderState {
  std::mutex mu;
  std::shared_ptr<FakeTorrent> t;
  std::int64_t base = 0, length = 0, pos = 0;
  bool responsive = false;
  std::int64_t readahead = 0;
  bool closed = false;
  bool cancelled = false;  // sticky, as the real reader's
  // A waiting read.
  char* buf = nullptr;
  std::size_t size = 0;
  FileReader::ReadCallback cb;

  // Completes the waiting read if it can; returns the callback to run outside the lock.
  std::function<void()> tryComplete(bool cancel) {
    // The caller holds mu. Taking the callback out first means a read completes at most once, and
    // a wake-up with nothing waiting does nothing.
    if (!cb) return {};
    auto done = std::move(cb);
    cb = nullptr;
    // The end of the range wins over cancel, close and drop: such a read reports zero bytes and
    // end of file, not an error.
    if (pos >= length) {
      return [done] { done({}, 0, true); };
    }
    // Clips to the reader's range: with length 50, pos 20 and a 100-byte buffer, at most 30 bytes
    // are wanted.
    std::int64_t want = std::min<std::int64_t>(static_cast<std::int64_t>(size), length - pos);
    // Contiguous bytes at hand from pos.
    std::int64_t n = 0;
    {
      std::lock_guard lk(t->mu_);
      while (n < want && t->have_[static_cast<std::size_t>(base + pos + n)]) ++n;
      if (n > 0) std::memcpy(buf, t->content_.data() + base + pos, static_cast<std::size_t>(n));
      // The read goes on waiting only if no byte is ready and nothing has ended it. Bytes already
      // at hand are delivered even to a cancelled or closed reader, as a short read.
      if (n == 0 && !cancel && !closed && !t->dropped_ && !t->client_.closed()) {
        cb = std::move(done);  // still waiting
        return {};
      }
    }
    if (n == 0) {
      const char* why = cancel ? "read canceled" : closed ? "reader closed" : "torrent dropped";
      return [done, why] { done(Error(why), 0, false); };
    }
    // Moves on before the callback runs, so a follow-up read issued from it starts at the right
    // place. The last bytes carry the end flag themselves: pos 6 plus 4 bytes of a length of 10
    // gives eof.
    pos += n;
    bool eof = pos >= length;
    return [done, n, eof] { done({}, static_cast<std::size_t>(n), eof); };
  }
};

using p2p::Whence;

namespace {

class FakeReader : public FileReader {
 public:
  explicit FakeReader(std::shared_ptr<FakeTorrent::ReaderState> s) : s_(std::move(s)) {}
  ~FakeReader() override { close(); }
  void setResponsive() override {
    std::lock_guard lk(s_->mu);
    s_->responsive = true;
  }
  void setReadahead(std::int64_t bytes) override {
    std::lock_guard lk(s_->mu);
    s_->readahead = bytes;
  }
  void asyncRead(char* buf, std::size_t size, ReadCallback cb) override {
    std::function<void()> run;
    {
      std::lock_guard lk(s_->mu);
      s_->buf = buf;
      s_->size = size;
      s_->cb = std::move(cb);
      // Passing the sticky flag makes a read issued after cancel() finish at once instead of
      // waiting.
      run = s_->tryComplete(s_->cancelled);
    }
    // Run with mu released, because the callback may start the next read on this same reader,
    // which locks mu again.
    if (run) run();
  }
  void cancel() override {
    std::function<void()> run;
    {
      std::lock_guard lk(s_->mu);
      s_->cancelled = true;
      run = s_->tryComplete(true);
    }
    if (run) run();
  }
  Result<std::int64_t> seek(std::int64_t offset, Whence whence) override {
    std::lock_guard lk(s_->mu);
    std::int64_t base = whence == Whence::start ? 0 : whence == Whence::current ? s_->pos : s_->length;
    std::int64_t p = base + offset;
    // Only positions before the start are refused. One past the end is accepted, and the next read
    // there reports end of file.
    if (p < 0) return {0, Error("seek before start")};
    s_->pos = p;
    return {p, {}};
  }
  void close() override {
    std::function<void()> run;
    {
      std::lock_guard lk(s_->mu);
      // The destructor calls close() too, so a second call must do nothing.
      if (s_->closed) return;
      s_->closed = true;
      run = s_->tryComplete(true);
    }
    if (run) run();
  }

 private:
  std::shared_ptr<FakeTorrent::ReaderState> s_;
};

}  // namespace

void FakeTorrent::giveMetadata(std::string name, std::string nameUtf8, std::vector<FileSpec> files) {
  {
    std::lock_guard lk(mu_);
    if (dropped_) return;
    md_ = TorrentMetadata{std::move(name), std::move(nameUtf8)};
    auto list = std::make_shared<std::vector<p2p::TorrentFile>>();
    std::int64_t off = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      // Files lie end to end in one byte string: sizes 3 and 5 give offsets 0 and 3, and reader
      // offsets count from the same origin.
      list->push_back(p2p::TorrentFile{static_cast<int>(i), files[i].path,
                                  static_cast<std::int64_t>(files[i].data.size()), off});
      off += static_cast<std::int64_t>(files[i].data.size());
      content_ += files[i].data;
    }
    have_.assign(content_.size(), false);
    files_ = list;
  }
  // Signalled after the lock is released and with everything stored, so whoever it wakes finds the
  // metadata and files in place.
  ready_.set();
}

void FakeTorrent::makeAvailable(std::int64_t offset, std::int64_t len) {
  {
    std::lock_guard lk(mu_);
    // Stops at the end of the content, so a range that reaches too far is cut short.
    for (std::int64_t i = offset; i < offset + len && i < static_cast<std::int64_t>(have_.size()); ++i)
      have_[static_cast<std::size_t>(i)] = true;
  }
  wakeReaders();
}

void FakeTorrent::makeAllAvailable() { makeAvailable(0, static_cast<std::int64_t>(content_.size())); }

void FakeTorrent::wakeReaders() {
  std::vector<std::shared_ptr<ReaderState>> rs;
  {
    // Strong references are collected first, since tryComplete takes this lock while holding the
    // reader's; locking the other way round could deadlock.
    std::lock_guard lk(mu_);
    for (auto& w : readers_)
      if (auto r = w.lock()) rs.push_back(r);
  }
  for (auto& r : rs) {
    std::function<void()> run;
    {
      std::lock_guard lk(r->mu);
      run = r->tryComplete(false);
    }
    if (run) run();
  }
}

void FakeTorrent::setCounters(TorrentCounters c) {
  std::lock_guard lk(mu_);
  counters_ = c;
}

std::vector<std::vector<std::string>> FakeTorrent::trackers() {
  std::lock_guard lk(mu_);
  return trackers_;
}

std::vector<int> FakeTorrent::skipped() {
  std::lock_guard lk(mu_);
  return skipped_;
}

// A read holds its reader's lock and then takes the torrent's: the readers
// are listed under the torrent's lock and looked at only after releasing it.
std::vector<std::shared_ptr<FakeTorrent::ReaderState>> FakeTorrent::liveReaders() {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<ReaderState>> rs;
  for (auto& w : readers_)
    if (auto r = w.lock()) rs.push_back(r);
  return rs;
}

int FakeTorrent::openReaders() {
  int n = 0;
  for (auto& r : liveReaders()) {
    std::lock_guard lk(r->mu);
    if (!r->closed) ++n;
  }
  return n;
}

std::vector<std::pair<std::int64_t, std::int64_t>> FakeTorrent::readaheads() {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (auto& r : liveReaders()) {
    std::lock_guard lk(r->mu);
    out.emplace_back(r->responsive ? 1 : 0, r->readahead);
  }
  return out;
}

bool FakeTorrent::dropped() {
  std::lock_guard lk(mu_);
  return dropped_;
}

void FakeTorrent::markDropped() {
  {
    std::lock_guard lk(mu_);
    // Set before the wake-up, so that parked reads see it and finish rather than wait again.
    dropped_ = true;
  }
  wakeReaders();
}

Error FakeTorrent::addTrackers(const std::vector<std::vector<std::string>>& tiers) {
  std::lock_guard lk(mu_);
  if (dropped_) return Error("invalid torrent handle used");
  trackers_.insert(trackers_.end(), tiers.begin(), tiers.end());
  return {};
}

std::optional<TorrentMetadata> FakeTorrent::metadata() {
  std::lock_guard lk(mu_);
  return md_;
}

std::shared_ptr<const std::vector<p2p::TorrentFile>> FakeTorrent::files() {
  std::lock_guard lk(mu_);
  return files_;
}

Error FakeTorrent::skip(const p2p::TorrentFile& file) {
  std::lock_guard lk(mu_);
  skipped_.push_back(file.index);
  return {};
}

Result<std::unique_ptr<FileReader>> FakeTorrent::openReader(std::int64_t offset, std::int64_t length) {
  // Called before mu_ is taken, so a test that blocks here leaves the torrent's other methods
  // usable.
  if (onOpenReader) onOpenReader();
  auto s = std::make_shared<ReaderState>();
  s->t = shared_from_this();
  s->base = offset;
  s->length = length;
  std::lock_guard lk(mu_);
  if (!files_) return {nullptr, Error("no metadata")};
  // Kept as a weak pointer: the state already owns the torrent, and a strong one would form a
  // cycle that frees neither.
  readers_.push_back(s);
  return {std::make_unique<FakeReader>(s), {}};
}

Result<TorrentCounters> FakeTorrent::counters() {
  std::lock_guard lk(mu_);
  if (client_.closed()) return {{}, Error("client closed")};
  return {counters_, {}};
}

std::shared_ptr<FakeTorrent> FakeClient::torrent(const InfoHash& ih) {
  std::lock_guard lk(mu_);
  auto it = held_.find(ih);
  return it == held_.end() ? nullptr : it->second;
}

bool FakeClient::closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

Result<AddResult> FakeClient::add(const InfoHash& ih) {
  // Counts failed and repeated calls as well, whereas newAdds counts only torrents actually
  // created.
  ++adds;
  std::lock_guard lk(mu_);
  if (closed_) return {{}, Error("client closed")};
  if (failAdd) return {{}, Error("add failed")};
  auto it = held_.find(ih);
  if (it != held_.end()) return {{it->second, false}, {}};
  auto t = std::make_shared<FakeTorrent>(*this, ih);
  held_.emplace(ih, t);
  ++newAdds;
  return {{t, true}, {}};
}

TorrentHandlePtr FakeClient::lookup(const InfoHash& ih) {
  std::lock_guard lk(mu_);
  if (closed_) return nullptr;
  auto it = held_.find(ih);
  return it == held_.end() ? nullptr : it->second;
}

Error FakeClient::drop(const TorrentHandlePtr& h, const std::function<void()>& whileNameHeld) {
  if (onDrop) onDrop();
  auto t = std::dynamic_pointer_cast<FakeTorrent>(h);
  {
    std::lock_guard lk(mu_);
    if (closed_) return Error("client closed");
    auto it = held_.find(h->infoHash());
    // Compares the object as well as the hash, so a handle from before a drop and re-add cannot
    // remove the newer torrent.
    if (it == held_.end() || it->second != t) return Error("not held");
    held_.erase(it);
  }
  ++drops;
  // Must run with the client's lock released: waking a reader calls closed(), which takes it.
  t->markDropped();
  if (whileNameHeld) whileNameHeld();
  return {};
}

std::vector<std::string> FakeClient::close() {
  std::vector<std::shared_ptr<FakeTorrent>> all;
  {
    std::lock_guard lk(mu_);
    // A repeated close returns an empty list, not closeErrors again.
    if (closed_) return {};
    closed_ = true;
    for (auto& [k, v] : held_) all.push_back(v);
    held_.clear();
  }
  for (auto& t : all) t->markDropped();
  return closeErrors;
}

ClientFactory FakeFactory::factory() {
  // Captures this, so the FakeFactory has to outlive the returned function. Failed starts are
  // recorded too: with failStarts at 2, the third call is the first to hand out the client.
  return [this](const ClientSettings& s) -> Result<TorrentClientPtr> {
    starts.push_back(s);
    if (failStarts > 0) {
      --failStarts;
      return {nullptr, Error("listen failed")};
    }
    return {client, {}};
  };
}

InfoHash ihFromHex(const std::string& hex40) {
  InfoHash ih;
  // Two digits make one byte: "0aff" at the front gives 0x0a, then 0xff. Input that is too short
  // makes substr or stoi throw.
  for (std::size_t i = 0; i < 20; ++i) ih.bytes[i] = static_cast<std::uint8_t>(std::stoi(hex40.substr(2 * i, 2), nullptr, 16));
  return ih;
}

}  // namespace vtest
