#pragma once
// The engine: one BitTorrent client, one HTTP server on 127.0.0.1 with two
// routes under a secret token, the storage watcher and the cache folder.
//
// Where everything runs (and what it may touch):
//  - I/O threads (one per core, at least 2) run the io_context: the accept
//    loop and every connection, each a coroutine on a strand of its own, so a
//    connection's state is touched by one thread at a time. They never block:
//    client calls and disk walks leave them through runBlocking().
//  - The blocking pool (4 threads): the client's calls (add, look-up,
//    counters, files, skip, opening readers) and the storage clearing. Takes
//    no engine lock.
//  - The locked thread (1): remember(), evictions included, the one
//    request-side work that takes mu. mu admits one holder at a time anyway;
//    keeping its waiters here keeps them off the pool.
//  - The watcher thread: watchSpace(); holds mu for one decision at a time.
//  - The client's own threads (p2p/lt): libtorrent's network and disk
//    threads, the alert pump, and the reader pool that finishes waiting
//    reads; their callbacks post back to the requesting coroutine's strand.
//  - The process entry's threads: main (start, wait, Close), the stdin drain
//    and the signal wait.
// mu guards order and the changes of full and nothing else; full is read
// without it. Every other field is fixed once StartOpts returns. The client
// is safe from any thread.
#include <chrono>
#include <cstdint>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <utility>  // boost 1.74 awaitable.hpp uses std::exchange without it
#include <boost/asio/awaitable.hpp>

#include "p2p/error.hpp"
#include "p2p/torrent_client.hpp"

namespace p2p {

namespace http {
class Server;
struct Request;
class Response;
}  // namespace http

struct Options {
  std::int64_t Keep = 0;     // torrents held at once; 0 or less means 2
  std::int64_t Reserve = 0;  // free bytes to defend; 0 or less: no watcher
  std::int64_t Conns = 0;    // peer connections per torrent; 0 or less: client defaults
};

// What tests replace. The process uses the defaults.
struct EngineHooks {
  ClientFactory startClient;                              // default: libtorrent
  std::function<std::int64_t(const std::string&)> freeBytes;  // default: freeBytes()
  std::chrono::milliseconds metadataTimeout{75'000};
  std::chrono::milliseconds watchInterval{4'000};
  int ioThreads = 0;  // 0: one per core (at least 2)
  std::string mediaWorker;  // the media worker's path; empty: the one beside this program
  int mediaJobs = 0;        // media workers at once; 0: four per core, at least 8
  int videoJobs = 0;        // video transcodes at once; 0: one per core
  int mediaIdle = -1;       // media workers started ahead of need; -1: two
};

class Engine;
using EnginePtr = std::shared_ptr<Engine>;

// Stand-in for a stop signal that carries no payload: set once, never reset.
using DoneSignal = Signal;

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  std::string Base;

  ~Engine();
  void Close();

  // Exposed for tests and the process entry; not part of the routes.
  const std::string& cacheDir() const { return dir; }
  const std::string& pathToken() const { return token; }
  const Options& options() const { return opt; }
  TorrentClient& client() { return *cl; }
  std::deque<InfoHash> orderSnapshot();
  bool isFull();

  struct Private;  // the server, executors and threads
  friend Result<EnginePtr> StartOptsWith(const std::string&, Options, EngineHooks);

  // Route handlers and the operations behind them.
  boost::asio::awaitable<void> stream(http::Response& w, http::Request& r);
  boost::asio::awaitable<void> status(http::Response& w, http::Request& r);
  // The media routes: what a file holds and how it plays (/probe), and HLS
  // (/hls/master.m3u8, media.m3u8, init.mp4, seg.m4s).
  boost::asio::awaitable<void> probe(http::Response& w, http::Request& r);
  boost::asio::awaitable<void> hls(http::Response& w, http::Request& r, std::string_view what);
  boost::asio::awaitable<Result<TorrentHandlePtr>> add(http::Request& r);
  void remember(const InfoHash& ih);

 private:
  Engine() = default;

  TorrentClientPtr cl;
  std::unique_ptr<Private> priv;  // owns srv and the I/O threads
  std::string dir;
  std::string token;
  std::mutex mu;
  std::deque<InfoHash> order;  // newest first
  Options opt;
  // Written under mu by the watcher, read without it: an eviction holds mu
  // while it waits for a storage to close, and a stream request for a torrent
  // already held must not wait behind that to learn whether space is low.
  std::atomic<bool> full{false};
  std::shared_ptr<DoneSignal> done;
  EngineHooks hooks;
  std::atomic<bool> closedFlag{false};

  void watchSpace();
  boost::asio::awaitable<void> route(http::Response& w, http::Request& r);
  boost::asio::awaitable<void> serveFile(http::Response& w, http::Request& r, FileReader& rd,
                                         const TorrentFile& f);
};

// Removes every entry directly in folder (the folder stays); errors ignored.
void clearFolder(const std::string& folder);
// Removes path and everything below it; a symbolic link, at path or inside,
// is removed as a link and never followed. Errors ignored.
void removeTree(const std::string& path);
// Removes rel (a cleaned relative path) below root without following any
// symbolic link on the way or inside; errors ignored.
void removeBelow(const std::string& root, const std::string& rel);
// Free bytes of the file system holding path for an unprivileged user, or -1.
std::int64_t freeBytes(const std::string& path);

Result<EnginePtr> StartOpts(const std::string& root, Options opt);
Result<EnginePtr> StartOptsWith(const std::string& root, Options opt, EngineHooks hooks);

}  // namespace p2p
