/*
 * Runs a real engine over a fake client and talks to it as an HTTP client on loopback. start()
 * must come first: it fills in the engine and the port, from which the path and request helpers
 * build their targets. admit() pairs a blocking request with the metadata that lets it finish.
 * TearDown closes whatever engine is left, even after a test has closed it itself.
 */
#include "tests/engine/engine_fixture.hpp"

#include <algorithm>
#include <thread>

#include "tests/support/http_client.hpp"

namespace vtest {

namespace {

std::string lower(std::string s) {
  // The lambda takes unsigned char because std::tolower is undefined for a negative char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check covers a condition that came true during the final sleep, and a zero limit
  // still tests it once.
  return cond();
}

std::string hexOf(int n) {
  char buf[41];
  // Eight hex digits plus 32 letters make 40: hexOf(1) is 00000001 followed by 32 a's.
  std::snprintf(buf, sizeof buf, "%08x", n);
  return std::string(buf) + std::string(32, 'a');
}

std::string getRequest(const std::string& target, const std::string& extra, const std::string& method) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + "\r\n";
}

Reply httpRequest(int port, const std::string& raw, bool head, std::chrono::milliseconds timeout) {
  Reply r;
  http::Connection c;
  if (!c.open("127.0.0.1", port, timeout)) {
    // Status stays 0, which tests read as no answer.
    r.closed = true;
    return r;
  }
  c.send(raw, timeout);
  http::ReadOptions opt;
  opt.headRequest = head;
  auto resp = c.readResponse(timeout, opt);
  r.status = resp.status;
  for (auto& [name, value] : resp.headers) r.headers.emplace(lower(name), value);
  r.body = resp.body;
  r.complete = resp.headComplete && resp.complete;
  // Closed right after the reply? A pipelined request's reply arriving first
  // proves it was not, whatever follows; otherwise a short wait tells.
  r.closed = resp.closed || (c.readRaw(1, std::chrono::milliseconds(200)).empty() && c.atEof());
  return r;
}

void EngineTest::start(p2p::Options opt, std::chrono::milliseconds metadataTimeout,
                       std::function<std::int64_t(const std::string&)> freeBytes,
                       std::chrono::milliseconds watchInterval) {
  p2p::EngineHooks hooks;
  hooks.startClient = fake.factory();
  hooks.metadataTimeout = metadataTimeout;
  hooks.freeBytes = std::move(freeBytes);
  hooks.watchInterval = watchInterval;
  // Both media fields are read here, so a test that swaps the worker must set them before start().
  hooks.mediaWorker = mediaWorker;
  hooks.mediaIdle = mediaIdle;
  auto r = p2p::StartOptsWith(root.path(), opt, hooks);
  ASSERT_FALSE(r.err) << r.err.message();
  engine = r.value;
  auto colon = engine->Base.find(':', 7);
  port = std::stoi(engine->Base.substr(colon + 1));
}

void EngineTest::TearDown() {
  if (engine) engine->Close();
  engine.reset();
}

std::string EngineTest::path(const std::string& route, const std::string& query) const {
  return "/" + engine->pathToken() + "/" + route + (query.empty() ? "" : "?" + query);
}

Reply EngineTest::get(const std::string& route, const std::string& query, const std::string& extra,
                      const std::string& method) {
  return httpRequest(port, getRequest(path(route, query), extra, method), method == "HEAD");
}

std::shared_ptr<FakeTorrent> EngineTest::waitHeld(const std::string& hex) {
  std::shared_ptr<FakeTorrent> t;
  eventually([&] { return (t = fake.client->torrent(ihFromHex(hex))) != nullptr; });
  return t;
}

std::shared_ptr<FakeTorrent> EngineTest::admit(const std::string& hex, std::string name,
                                               std::vector<FakeTorrent::FileSpec> files, bool available) {
  // The request that brings the torrent in waits for its metadata, so it runs on its own thread
  // while this one supplies it.
  std::thread req([this, hex] { httpRequest(port, getRequest(path("stream", "ih=" + hex), "", "HEAD"), true); });
  auto t = waitHeld(hex);
  if (t) {
    t->giveMetadata(std::move(name), "", std::move(files));
    if (available) t->makeAllAvailable();
  }
  req.join();
  return t;
}

}  // namespace vtest
