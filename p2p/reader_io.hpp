#pragma once
// Reads from a FileReader inside a coroutine: the reader calls back on its own
// threads, and the result is handed to the coroutine's executor.
#include <utility>  // before Asio: boost 1.74 needs std::exchange declared
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <memory>
#include <vector>

#include "p2p/torrent_client.hpp"

namespace p2p {

namespace asio = boost::asio;

inline constexpr std::size_t kChunk = 256 * 1024;

// A read in flight. The buffer lives here, not in the coroutine's frame, so a
// read that completes after the request has ended writes into valid memory.
struct PendingRead {
  explicit PendingRead(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer wake;
  std::vector<char> buf = std::vector<char>(kChunk);
  bool done = false;
  Error err;
  std::size_t n = 0;
  bool eof = false;
};

inline std::shared_ptr<PendingRead> startRead(FileReader& rd, const asio::any_io_executor& ex, std::size_t want,
                                       std::shared_ptr<PendingRead> p = nullptr) {
  if (!p) p = std::make_shared<PendingRead>(ex);
  p->done = false;
  p->err = {};
  p->n = 0;
  p->eof = false;
  rd.asyncRead(p->buf.data(), std::min(want, p->buf.size()), [p, ex](Error err, std::size_t n, bool eof) {
    asio::post(ex, [p, err = std::move(err), n, eof]() mutable {
      p->err = std::move(err);
      p->n = n;
      p->eof = eof;
      p->done = true;
      p->wake.cancel();
    });
  });
  return p;
}

inline asio::awaitable<void> finish(PendingRead& p) {
  if (p.done) co_return;
  boost::system::error_code ec;
  p.wake.expires_at(asio::steady_timer::time_point::max());
  while (!p.done) co_await p.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace p2p
