/*
 * Answers a status request with a JSON body telling whether the client holds the torrent, whether
 * its metadata is known, and its counters. Asking never adds the torrent.
 */
#include "p2p/engine_internal.hpp"
#include "p2p/http/query.hpp"
#include "p2p/parse.hpp"

namespace p2p {

asio::awaitable<void> Engine::status(http::Response& w, http::Request& r) {
  auto q = http::parseQuery(r.rawQuery);
  auto ih = parseInfoHashStrict(q.get("ih"));
  if (!ih) {
    co_await w.error(400, "bad info hash");
    co_return;
  }
  // Look-ups wait on the client's own thread: keep them off the I/O threads.
  auto job = [this, ih = *ih]() -> std::string {
    TorrentHandlePtr h = cl->lookup(ih);
    // A torrent the client does not hold is no error: the reply is a normal body with default
    // counters.
    if (!h) return statusBody(false, false, {});
    auto c = h->counters();
    bool info = h->metadata().has_value();
    return statusBody(true, info, c.value);
  };
  std::string body = co_await runBlocking(priv->blocking, job);
  w.headers.set("Content-Type", "application/json");
  w.headers.set("Content-Length", std::to_string(body.size()));
  co_await w.write(body.data(), body.size());
}

}  // namespace p2p
