#include <utility>  // boost 1.74 awaitable.hpp uses std::exchange without it
#include <boost/asio/awaitable.hpp>

#include "p2p/engine_internal.hpp"
#include "p2p/parse.hpp"

namespace p2p {

http::Handler cors(http::Handler next, std::string appHost) {
  return [next = std::move(next), appHost = std::move(appHost)](http::Response& w,
                                                                 http::Request& r) -> asio::awaitable<void> {
    std::string origin = r.header("Origin");
    if (originAllowed(origin, appHost)) {
      w.headers.set("Access-Control-Allow-Origin", origin);
      w.headers.set("Access-Control-Allow-Private-Network", "true");
      w.headers.set("Access-Control-Allow-Headers", "Range");
      w.headers.set("Access-Control-Expose-Headers", "Content-Length, Content-Range, Accept-Ranges");
    }
    // Every preflight gets the same bare answer, so none reveals whether a
    // path exists.
    if (r.method == "OPTIONS") {
      w.status = 204;
      co_return;
    }
    co_await next(w, r);
  };
}

}  // namespace p2p
