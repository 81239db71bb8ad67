#pragma once
// What the engine's source files share: its executors and threads, and the way
// blocking work leaves the I/O threads.
#include <utility>  // before Asio: boost 1.74 needs std::exchange declared
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "p2p/engine.hpp"
#include "p2p/http/server.hpp"

namespace p2p {

namespace asio = boost::asio;

struct Engine::Private {
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> ioThreads;
  // Client calls wait on the library's network thread, drops wait for storage
  // to close, removals walk the disk: none of it may stall an I/O thread.
  asio::thread_pool blocking{4};
  std::unique_ptr<http::Server> srv;
  std::thread watcher;
  std::mutex watchMu;
  std::condition_variable watchCv;
};

// Runs f on the blocking pool and resumes the caller on its own executor.
template <class F>
auto runBlocking(asio::thread_pool& pool, F f) -> asio::awaitable<decltype(f())> {
  using R = decltype(f());
  co_return co_await asio::co_spawn(
      pool.get_executor(), [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); },
      asio::use_awaitable);
}

// The cross-origin wrapper around the router.
http::Handler cors(http::Handler next, std::string appHost);

}  // namespace p2p
