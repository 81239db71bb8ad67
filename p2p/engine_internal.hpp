#pragma once
// What the engine's source files share: its executors and threads, and the way
// blocking work leaves the I/O threads.
#include <utility>  // before Asio: boost 1.74 needs std::exchange declared
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <thread>
#include <vector>

#include "p2p/engine.hpp"
#include "p2p/expect.hpp"
#include "p2p/http/server.hpp"
#include "p2p/media/plan.hpp"
#include "p2p/media/worker.hpp"

namespace p2p {

namespace asio = boost::asio;

struct Engine::Private {
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> ioThreads;
  // Client calls wait on the library's network thread and removals walk the
  // disk: none of it may stall an I/O thread.
  asio::thread_pool blocking{4};
  // remember runs here and only here. mu admits one holder at a time anyway,
  // and an eviction holds it across drops that take seconds: on the shared
  // pool, a few admissions would park every thread and queue status
  // requests behind the eviction. Nothing else queues here: a request for a
  // torrent already held reads full without mu and never comes this way.
  asio::thread_pool locked{1};
  std::unique_ptr<http::Server> srv;
  // What the media worker found in a file, by "hash/index": a playlist or a
  // segment needs it, and probing again would read the file's head again.
  std::mutex mediaMu;
  std::deque<std::pair<std::string, std::shared_ptr<const media::Info>>> mediaInfo;  // newest first
  // Init segments by "hash/index/v/a/mode": a few hundred bytes each, asked
  // again by every player that starts or switches a rendition.
  std::deque<std::pair<std::string, std::string>> initSegments;  // newest first
  std::string mediaWorker;
  int mediaJobs = 0;
  int videoJobs = 0;  // video transcodes at once
  std::unique_ptr<media::WorkerPool> mediaPool;
  // Readers fetching a newly probed file's first segments while its player
  // sets up and asks for playlists and init segments. A few, each until a
  // segment of its file has been made or for half a minute at most.
  struct Prefetch {
    std::string key;  // "hash/index"
    std::shared_ptr<FileReader> rd;
    std::chrono::steady_clock::time_point since;
    char byte = 0;  // what its one read fills; lives until it is closed
    ~Prefetch() {
      if (rd) rd->close();
    }
  };
  std::deque<std::unique_ptr<Prefetch>> prefetches;  // under mediaMu, newest first
  std::thread watcher;
  std::mutex watchMu;
  std::condition_variable watchCv;
};

// Runs f on a pool and resumes the caller on its own executor. What f throws
// is thrown again in the caller, never on the pool's thread.
//
// g++ 12 destroys a temporary twice when it has a non-trivial destructor and
// lives in the full-expression of a co_await (a lambda capturing a string or a
// shared_ptr, say). So f is taken by reference and copied here, outside any
// coroutine, and callers pass a named lambda: `auto job = [...]{...};
// co_await runBlocking(pool, job);`.
template <class F>
auto runBlocking(asio::thread_pool& pool, F&& f) {
  using Fn = std::decay_t<F>;
  using R = decltype(std::declval<Fn&>()());
  static_assert(!std::is_void_v<R>, "return a value");
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
      [&pool](auto handler, Fn fn) {
        auto ex = asio::get_associated_executor(handler);
        asio::post(pool, [h = std::move(handler), fn = std::move(fn), ex]() mutable {
          std::exception_ptr failed;
          R r{};
          try {
            r = fn();
          } catch (...) {
            failed = std::current_exception();
          }
          asio::post(ex, [h = std::move(h), failed, r = std::move(r)]() mutable { h(failed, std::move(r)); });
        });
      },
      asio::use_awaitable, Fn(std::forward<F>(f)));
}

// The file a request's idx picks, the others skipped, and a reader over it.
// Blocking: call it on the pool.
struct OpenedFile {
  std::shared_ptr<const std::vector<TorrentFile>> files;
  std::optional<TorrentFile> file;
  Result<std::unique_ptr<FileReader>> reader;
};
OpenedFile openPickedFile(const TorrentHandlePtr& t, std::int64_t idx);

// Closes the prefetches of key, and those past their time; every one with
// all.
void endPrefetches(Engine::Private& pv, std::string_view key, bool all = false);

// The cross-origin wrapper around the router.
http::Handler cors(http::Handler next, std::string appHost);

}  // namespace p2p
