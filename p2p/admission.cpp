/*
 * Turns a request's ih and tr query values into a handle to a torrent whose metadata is known. The
 * client call runs on the blocking pool, a new torrent then enters the order on the locked thread,
 * and the coroutine sleeps on a timer until metadata, cancellation or the time-out ends the wait.
 * Failures come back as an error with a null handle.
 */
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "p2p/engine_internal.hpp"
#include "p2p/http/query.hpp"
#include "p2p/parse.hpp"

namespace p2p {

namespace {

// One wait for the first of: metadata known, request cancelled, time-out.
// Callbacks from other threads post here; the timer doubles as the wake-up.
struct MetadataWait {
  enum Outcome { pending, ready, cancelled };
  explicit MetadataWait(const asio::any_io_executor& ex) : wake(ex) {}
  asio::steady_timer wake;
  Outcome outcome = pending;
};

}  // namespace

asio::awaitable<Result<TorrentHandlePtr>> Engine::add(http::Request& r) {
  auto q = http::parseQuery(r.rawQuery);
  auto ih = parseInfoHash(q.get("ih"));
  if (ih.err) {
    Result<TorrentHandlePtr> bad{nullptr, ih.err};
    co_return bad;
  }
  std::vector<std::string> trs = q.all("tr");

  auto job = [this, ih = ih.value, trs]() -> Result<AddResult> {
    auto res = cl->add(ih);
    if (!res.err && res.value.isNew) {
      auto kept = filterTrackers(trs);
      if (!kept.empty()) {
        std::vector<std::vector<std::string>> tiers;
        for (auto& a : kept) tiers.push_back({a});
        // A torrent the client now holds must enter the order even when its
        // trackers could not be added, or nothing would ever let it go.
        (void)res.value.handle->addTrackers(tiers);
      }
    }
    return res;
  };
  auto added = co_await runBlocking(priv->blocking, job);
  if (added.err) co_return Result<TorrentHandlePtr>{nullptr, added.err};
  // A new torrent enters the order before the cancellation check below, so a client that has
  // already left cannot leave it untracked.
  if (added.value.isNew) {
    auto keep = [this, ih = ih.value] {
      remember(ih);
      return true;
    };
    co_await runBlocking(priv->locked, keep);
  }
  TorrentHandlePtr t = added.value.handle;
  Signal& ready = t->metadataReady();
  if (ready.isSet()) co_return Result<TorrentHandlePtr>{t, {}};
  if (r.cancelled->isSet()) co_return Result<TorrentHandlePtr>{nullptr, Error("request canceled")};

  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<MetadataWait>(ex);
  w->wake.expires_after(hooks.metadataTimeout);
  auto notify = [w, ex](MetadataWait::Outcome what) {
    // Posting to the coroutine's own executor keeps outcome and timer on its strand, and the
    // handler cannot run before the coroutine suspends in async_wait, so cancel() has a wait to
    // end. Of two callbacks the first wins.
    asio::post(ex, [w, what] {
      if (w->outcome == MetadataWait::pending) {
        w->outcome = what;
        w->wake.cancel();
      }
    });
  };
  auto idReady = ready.subscribe([notify] { notify(MetadataWait::ready); });
  auto idCancel = r.cancelled->subscribe([notify] { notify(MetadataWait::cancelled); });
  boost::system::error_code ec;
  // cancel() ends the wait with an error, which redirect_error stores instead of throwing;
  // outcome, not ec, tells what happened.
  co_await w->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  ready.unsubscribe(idReady);
  r.cancelled->unsubscribe(idCancel);
  switch (w->outcome) {
    case MetadataWait::ready:
      co_return Result<TorrentHandlePtr>{t, {}};
    case MetadataWait::cancelled:
      co_return Result<TorrentHandlePtr>{nullptr, Error("request canceled")};
    // Still pending means the timer ran out; the torrent is not taken back from the client here.
    default:
      co_return Result<TorrentHandlePtr>{nullptr, Error("no peers sent the torrent's details in time")};
  }
}

}  // namespace p2p
