#include <boost/asio/post.hpp>

#include "p2p/engine_internal.hpp"
#include "p2p/log.hpp"

namespace p2p {

void Engine::watchSpace() {
  auto& pv = *priv;
  // Close sets done from another thread; wake the wait at once.
  auto id = done->subscribe([&pv] {
    { std::lock_guard lk(pv.watchMu); }
    pv.watchCv.notify_all();
  });
  for (;;) {
    {
      std::unique_lock lk(pv.watchMu);
      pv.watchCv.wait_for(lk, hooks.watchInterval, [this] { return done->isSet(); });
    }
    if (done->isSet()) break;
    std::int64_t free = hooks.freeBytes(dir);
    if (free < 0) continue;
    std::lock_guard lk(mu);
    const std::int64_t reserve = opt.Reserve;
    if (free < reserve && !full) {
      full = true;
      for (auto& ih : order) {
        try {
          if (auto h = cl->lookup(ih)) cl->drop(h);
        } catch (...) {
        }
      }
      order.clear();
      asio::post(pv.blocking, [d = dir] { clearFolder(d); });
      logLine("p2p: storage nearly full (" + std::to_string(free) + " bytes free), dropped torrents");
    } else if (free > reserve && free - reserve > reserve) {
      // free > 2 × reserve, without the doubling that overflows for huge reserves.
      full = false;
    }
  }
  done->unsubscribe(id);
}

}  // namespace p2p
