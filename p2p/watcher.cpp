#include <boost/asio/post.hpp>

#include "p2p/cache_rules.hpp"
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
    switch (spaceAction(free, opt.Reserve, full.load())) {
      case SpaceAction::dropAll:
        full = true;
        // Drop errors are passed over: a torrent that failed to drop is
        // forgotten by the order all the same, and the clearing follows.
        for (auto& ih : order)
          if (auto h = cl->lookup(ih)) (void)cl->drop(h);
        order.clear();
        asio::post(pv.blocking, [d = dir] { clearFolder(d); });
        logLine("p2p: storage nearly full (" + std::to_string(free) + " bytes free), dropped torrents");
        break;
      case SpaceAction::recover:
        full = false;
        break;
      case SpaceAction::none:
        break;
    }
  }
  done->unsubscribe(id);
}

}  // namespace p2p
