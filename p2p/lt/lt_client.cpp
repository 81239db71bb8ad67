// The client: add, look-up, drop, close, and the alert pump.
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/time.hpp>
#include <libtorrent/torrent_flags.hpp>

#include "p2p/log.hpp"
#include "p2p/lt/lt_client.hpp"
#include "p2p/lt/lt_impl.hpp"
#include "p2p/lt/trace.hpp"

namespace p2p::ltclient {

namespace {
constexpr auto kStorageBound = std::chrono::seconds(10);
constexpr std::size_t kMaxErrors = 200;
}  // namespace

lt::sha1_hash toSha1(const InfoHash& ih) {
  return lt::sha1_hash(reinterpret_cast<const char*>(ih.bytes.data()));
}

InfoHash fromSha1(const lt::sha1_hash& h) {
  InfoHash ih;
  std::copy(h.begin(), h.end(), ih.bytes.begin());
  return ih;
}

void ClientCore::noteError(std::string text) {
  {
    std::lock_guard lk(errMu);
    if (errors.size() < kMaxErrors) errors.push_back(text);
  }
  // Errors repeat per block when a disk is full; a few lines tell the story.
  logFault("disk", std::move(text));
}

void ClientCore::logFault(const std::string& kind, std::string text) {
  if (auto line = logLimit.admit(kind, "torrent: " + std::move(text), LogLimiter::Clock::now())) logLine(*line);
}

std::shared_ptr<HandleImpl> ClientCore::byLtHandle(const lt::torrent_handle& h) {
  auto ih = fromSha1(h.info_hashes().v1);
  std::lock_guard lk(mu);
  auto it = torrents.find(ih);
  if (it == torrents.end() || it->second->lt() != h) return nullptr;
  return it->second;
}

void ClientCore::handleAlerts(std::vector<lt::alert*>& alerts) {
  for (auto* a : alerts) {
    if (trace::on()) {
      // libtorrent stamps alerts with its own clock; the trace's is monotonic.
      auto age = std::chrono::duration<double>(lt::clock_type::now() - a->timestamp()).count();
      trace::line(trace::now() - age, "A %s %s", a->what(), a->message().c_str());
    }
    if (auto* c = lt::alert_cast<lt::torrent_checked_alert>(a)) {
      if (auto h = byLtHandle(c->handle)) h->onChecked();
    } else if (auto* p = lt::alert_cast<lt::piece_finished_alert>(a)) {
      if (auto h = byLtHandle(p->handle)) h->onPieceFinished(static_cast<int>(p->piece_index));
    } else if (auto* f = lt::alert_cast<lt::file_error_alert>(a)) {
      noteError(f->message());
    } else if (auto* t = lt::alert_cast<lt::torrent_error_alert>(a)) {
      noteError(t->message());
    } else if (auto* tr = lt::alert_cast<lt::tracker_error_alert>(a)) {
      // A skip is no fault: an address family that cannot reach the tracker
      // leaves the announce to the one that can.
      if (tr->error != lt::errors::announce_skipped) logFault("tracker", tr->message());
    } else if (auto* d = lt::alert_cast<lt::dht_error_alert>(a)) {
      logFault("dht", d->message());  // "DHT error [operation] ..."
    } else if (auto* r = lt::alert_cast<lt::torrent_removed_alert>(a)) {
      removals.end(fromSha1(r->info_hashes.v1));
    } else if (auto* l = lt::alert_cast<lt::listen_failed_alert>(a)) {
      logFault("listen", l->message());
    }
  }
}

void ClientCore::Removals::begin(const InfoHash& ih) {
  std::lock_guard lk(mu);
  pending.insert(ih);
}

void ClientCore::Removals::end(const InfoHash& ih) {
  {
    std::lock_guard lk(mu);
    if (auto it = pending.find(ih); it != pending.end()) pending.erase(it);
  }
  cv.notify_all();
}

bool ClientCore::Removals::wait(const InfoHash& ih, std::chrono::milliseconds bound) {
  std::unique_lock lk(mu);
  return cv.wait_for(lk, bound, [&] { return pending.count(ih) == 0; });
}

void ClientCore::runPump() {
  std::vector<lt::alert*> alerts;
  auto lastWatch = std::chrono::steady_clock::now();
  while (!stopPump.load()) {
    std::shared_lock lk(sesMu);
    if (!ses) return;
    if (auto now = std::chrono::steady_clock::now(); now - lastWatch >= std::chrono::seconds(1)) {
      lastWatch = now;
      watchStalls();
    }
    if (!ses->wait_for_alert(std::chrono::milliseconds(200))) continue;
    ses->pop_alerts(&alerts);
    lk.unlock();
    // Pointers stay valid until the next pop, which only this thread does.
    handleAlerts(alerts);
  }
}

void LetGo::add(const lt::sha1_hash& ih, const lt::tcp::endpoint& peer) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lk(mu_);
  // A peer that left before its tick came is forgotten.
  std::erase_if(peers_, [&](const auto& p) { return now - p.second > std::chrono::seconds(5); });
  peers_[{ih, peer}] = now;
}

bool LetGo::take(const lt::sha1_hash& ih, const lt::tcp::endpoint& peer) {
  std::lock_guard lk(mu_);
  if (peers_.empty()) return false;
  auto it = peers_.find({ih, peer});
  if (it == peers_.end()) return false;
  const bool fresh = std::chrono::steady_clock::now() - it->second <= std::chrono::seconds(5);
  peers_.erase(it);
  return fresh;
}

void ClientCore::watchStalls() {
  std::vector<std::shared_ptr<HandleImpl>> all;
  {
    std::lock_guard lk(mu);
    for (auto& [ih, h] : torrents) all.push_back(h);
  }
  for (auto& h : all) h->watchStalls();
}

Result<AddResult> ClientCore::add(const InfoHash& ih) {
  // Bounded: a duplicate whose torrent vanishes between our tries is retried.
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::shared_lock sl(sesMu);
    if (!ses) return {{}, kClosed};
    std::unique_lock lk(mu);
    if (closed) return {{}, kClosed};
    if (auto it = torrents.find(ih); it != torrents.end()) return {{it->second, false}, {}};

    lt::add_torrent_params p;
    p.info_hashes.v1 = toSha1(ih);
    p.save_path = settings.dataDir;
    p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
    p.flags |= lt::torrent_flags::default_dont_download | lt::torrent_flags::duplicate_is_error;
    // libtorrent has no half-open limit per torrent; this one caps
    // established and half-open connections together.
    p.max_connections = settings.conns > 0 ? static_cast<int>(std::min<std::int64_t>(settings.conns, 1 << 24)) : 50;
    lt::error_code ec;
    lt::torrent_handle th;
    try {
      th = ses->add_torrent(std::move(p), ec);
    } catch (const std::exception& e) {
      return {{}, Error(std::string("p2p: add: ") + e.what())};
    }
    if (!ec && th.is_valid()) {
      auto h = std::make_shared<HandleImpl>(weak_from_this(), ih, th);
      torrents.emplace(ih, h);
      return {{h, true}, {}};
    }
    if (ec != lt::errors::duplicate_torrent) return {{}, Error("p2p: add: " + ec.message())};
    // Held by the session but not by us: a drop of this hash is still in
    // flight. Add anew once libtorrent confirms the removal.
    lk.unlock();
    sl.unlock();
    removals.wait(ih, std::chrono::milliseconds(kStorageBound));
  }
  return {{}, Error("p2p: add: torrent is being removed")};
}

TorrentHandlePtr ClientCore::lookup(const InfoHash& ih) {
  std::lock_guard lk(mu);
  if (closed) return nullptr;
  auto it = torrents.find(ih);
  return it == torrents.end() ? nullptr : it->second;
}

Error ClientCore::drop(const std::shared_ptr<HandleImpl>& h, const std::function<void()>& whileNameHeld) {
  auto err = dropStorage(h);
  // The disk layer keeps the closed storage's name from newcomers until here.
  if (!err && whileNameHeld) whileNameHeld();
  disk->releaseName(toSha1(h->infoHash()));
  return err;
}

Error ClientCore::dropStorage(const std::shared_ptr<HandleImpl>& h) {
  if (!h->markDropped()) return {};  // someone else removes it (or has)
  {
    std::lock_guard lk(mu);
    auto it = torrents.find(h->infoHash());
    if (it != torrents.end() && it->second == h) torrents.erase(it);
  }
  h->wakeReaders();
  auto st = h->storage();
  {
    std::shared_lock sl(sesMu);
    if (!ses) return {};
    removals.begin(h->infoHash());
    try {
      ses->remove_torrent(h->lt());
    } catch (const std::exception& e) {
      removals.end(h->infoHash());
      return Error(std::string("p2p: drop: ") + e.what());
    }
  }
  // The files may be deleted once the storage is closed; writes queued
  // before the removal still run until then. Metadata may have opened a
  // storage that the handle never saw: once libtorrent confirms the removal
  // no storage can open for it any more, and the registry knows the one
  // that did.
  if (!st) {
    if (!removals.wait(h->infoHash(), std::chrono::milliseconds(kStorageBound)))
      return Error("p2p: drop: the torrent was not removed in time");
    st = disk->findByOwner(h->owner());
  }
  if (st && !st->waitReleased(kStorageBound)) return Error("p2p: drop: storage did not close in time");
  h->wakeReaders();
  return {};
}

std::vector<std::string> ClientCore::close() {
  std::call_once(closeOnce, [&] {
    std::vector<std::shared_ptr<HandleImpl>> all;
    {
      std::lock_guard lk(mu);
      for (auto& [ih, h] : torrents) all.push_back(h);
    }
    for (auto& h : all) {
      if (auto e = drop(h, {})) noteError(e.message());
    }
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    // The last alerts (file errors at stop) are read before the pump ends.
    stopPump = true;
    if (pump.joinable()) pump.join();
    {
      std::unique_lock lk(sesMu);
      if (ses) {
        std::vector<lt::alert*> rest;
        ses->pop_alerts(&rest);
        handleAlerts(rest);
        ses.reset();
        rest.clear();
      }
    }
    for (auto& h : all) h->wakeReaders();
    if (pool) pool->stop();
    std::lock_guard lk(errMu);
    closeResult = errors;
  });
  return closeResult;
}

namespace {

class Client final : public TorrentClient {
 public:
  using TorrentClient::drop;
  explicit Client(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}
  ~Client() override { core_->close(); }

  Result<AddResult> add(const InfoHash& ih) override { return core_->add(ih); }
  TorrentHandlePtr lookup(const InfoHash& ih) override { return core_->lookup(ih); }
  Error drop(const TorrentHandlePtr& h, const std::function<void()>& whileNameHeld) override {
    auto mine = std::dynamic_pointer_cast<HandleImpl>(h);
    if (!mine) return Error("p2p: drop: not a handle of this client");
    if (core_->isClosed()) return kClosed;
    return core_->drop(mine, whileNameHeld);
  }
  std::vector<std::string> close() override { return core_->close(); }

 private:
  std::shared_ptr<ClientCore> core_;
};

}  // namespace

std::unique_ptr<TorrentClient> makeClient(std::shared_ptr<ClientCore> core) {
  return std::make_unique<Client>(std::move(core));
}

}  // namespace p2p::ltclient
