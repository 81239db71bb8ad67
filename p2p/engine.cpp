#include "p2p/engine.hpp"

#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "p2p/engine_internal.hpp"
#include "p2p/media/worker.hpp"
#include "p2p/http/path.hpp"
#include "p2p/http/query.hpp"
#include "p2p/log.hpp"
#include "p2p/random.hpp"

#ifndef VORNEX_APP_HOST
#define VORNEX_APP_HOST "vornex.invalid"
#endif

namespace p2p {

namespace {

// Like mkdir -p, every created level with mode (less the umask).
Error makeDirs(const std::string& path, mode_t mode) {
  std::string cur;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    i = j + 1;
    if (cur.empty() || cur == ".") continue;
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
      return Error("mkdir " + cur + ": " + std::strerror(errno));
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error("mkdir " + path + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Error("mkdir " + path + ": " + std::strerror(ENOTDIR));
  return {};
}

}  // namespace

Result<EnginePtr> StartOptsWith(const std::string& root, Options opt, EngineHooks hooks) {
  std::string dir = http::joinPath(root, "p2p");
  // A link left in the folder's place is removed, not followed, and a real
  // folder made: the engine deletes only what it owns.
  removeTree(dir);
  if (auto err = makeDirs(dir, 0700)) return {nullptr, err};

  ClientSettings cs;
  cs.dataDir = dir;
  cs.conns = opt.Conns;
  cs.ipv6 = true;
  auto started = hooks.startClient(cs);
  if (started.err) {
    logLine("p2p: " + started.err.message() + ", retrying without IPv6");
    cs.ipv6 = false;
    started = hooks.startClient(cs);
    if (started.err) return {nullptr, started.err};
  }

  EnginePtr e(new Engine());
  e->cl = started.value;
  e->dir = dir;
  e->token = randomHex(16);
  e->done = std::make_shared<DoneSignal>();
  e->opt = Options{opt.Keep > 0 ? opt.Keep : 2, opt.Reserve, opt.Conns};
  e->hooks = std::move(hooks);
  if (!e->hooks.freeBytes) e->hooks.freeBytes = freeBytes;
  e->priv = std::make_unique<Engine::Private>();
  auto& pv = *e->priv;
  pv.mediaWorker = e->hooks.mediaWorker.empty() ? media::findWorker() : e->hooks.mediaWorker;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // Most workers wait on the swarm, not on a core, and a player starting
  // HLS asks for two init segments, two media segments and subtitles at once.
  pv.mediaJobs = e->hooks.mediaJobs > 0 ? e->hooks.mediaJobs : std::max(8, 4 * cores);
  pv.videoJobs = e->hooks.videoJobs > 0 ? e->hooks.videoJobs : cores;
  // Two: a player's first request after the probe comes in pairs (video and
  // audio); the pool fills on first use, so an engine never asked for media
  // starts none.
  pv.mediaPool = std::make_unique<media::WorkerPool>(
      pv.mediaWorker, static_cast<std::size_t>(e->hooks.mediaIdle >= 0 ? e->hooks.mediaIdle : 2));

  if (e->opt.Reserve > 0) {
    pv.watcher = std::thread([raw = e.get()] { raw->watchSpace(); });
  }

  pv.srv = std::make_unique<http::Server>(
      pv.ioc,
      cors([raw = e.get()](http::Response& w, http::Request& r) { return raw->route(w, r); }, VORNEX_APP_HOST),
      std::chrono::seconds(10));
  if (auto err = pv.srv->listen("127.0.0.1", 0)) {
    // Nothing of this engine may outlive a failed start.
    e->done->set();
    e->cl->close();
    e->closedFlag = true;
    return {nullptr, err};
  }

  pv.work.emplace(pv.ioc.get_executor());
  int n = e->hooks.ioThreads > 0 ? e->hooks.ioThreads : std::max(2u, std::thread::hardware_concurrency());
  for (int i = 0; i < n; ++i)
    pv.ioThreads.emplace_back([&pv] {
      // An exception from a handler leaves run() on this thread only; the
      // context goes on serving everyone else once run() is called again.
      for (;;) {
        try {
          pv.ioc.run();
          return;
        } catch (const std::exception& e) {
          logLine(std::string("http: I/O thread recovered from an error: ") + e.what());
        } catch (...) {
          logLine("http: I/O thread recovered from an unknown error");
        }
      }
    });
  pv.srv->serve();

  auto ep = pv.srv->localEndpoint();
  e->Base = "http://127.0.0.1:" + std::to_string(ep.port()) + "/" + e->token;
  logLine("p2p: engine on " + ep.address().to_string() + ":" + std::to_string(ep.port()));
  return {e, {}};
}

void Engine::Close() {
  if (closedFlag.exchange(true)) return;
  if (done) done->set();
  if (priv && priv->srv) priv->srv->close();
  if (priv && priv->mediaPool) priv->mediaPool->close();
  if (priv) endPrefetches(*priv, {}, true);
  if (cl) {
    for (auto& err : cl->close()) logLine("p2p: close: " + err);
  }
  removeTree(dir);
  logLine("p2p: engine stopped, cache removed");
}

Engine::~Engine() {
  Close();
  if (!priv) return;
  if (priv->watcher.joinable()) {
    {
      std::lock_guard lk(priv->watchMu);
    }
    priv->watchCv.notify_all();
    priv->watcher.join();
  }
  priv->work.reset();
  priv->ioc.stop();
  for (auto& t : priv->ioThreads) t.join();
  priv->blocking.join();
  priv->locked.join();
}

bool Engine::isFull() { return full.load(); }

std::deque<InfoHash> Engine::orderSnapshot() {
  std::lock_guard lk(mu);
  return order;
}

asio::awaitable<void> Engine::route(http::Response& w, http::Request& r) {
  auto clean = http::cleanRequestPath(r.path);
  if (clean != r.path) {
    std::string loc = http::percentEncode(clean, "-._~!$&'()*+,;=:@/");
    if (!r.rawQuery.empty()) loc += "?" + r.rawQuery;
    w.headers.set("Location", loc);
    w.status = 301;
    co_return;
  }
  if (r.path.size() > token.size() + 1 && r.path.compare(1, token.size(), token) == 0 && r.path[0] == '/') {
    std::string_view rest = std::string_view(r.path).substr(1 + token.size());
    if (rest == "/stream") co_return co_await stream(w, r);
    if (rest == "/status") co_return co_await status(w, r);
    if (rest == "/probe") co_return co_await probe(w, r);
    for (std::string_view hlsPart : {"master.m3u8", "media.m3u8", "init.mp4", "seg.m4s", "subs.m3u8", "sub.vtt"})
      if (rest.size() == 5 + hlsPart.size() && rest.substr(0, 5) == "/hls/" && rest.substr(5) == hlsPart)
        co_return co_await hls(w, r, hlsPart);
  }
  co_await w.error(404, "404 page not found");
}

}  // namespace p2p
