// Hostile HTTP clients against the built binary: the engine keeps answering
// others, bounds what it holds, and never shows its token.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/support/http_client.hpp"
#include "tests/support/process_util.hpp"

namespace vtest {
namespace {

long envNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atol(v) : fallback;
}

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

class HostileHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    engine = std::make_unique<EngineProcess>(std::vector<std::string>{"-dir", dir.path(), "-reserve-mb", "0"});
    ASSERT_TRUE(engine->base()) << engine->line();
    port = engine->base()->port;
  }
  // The engine still answers an ordinary request.
  void expectAlive() {
    auto r = http::get(port, engine->base()->path("status") + "?ih=" + std::string(40, 'a'));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"known\":false}\n");
  }
  TempDir dir;
  std::unique_ptr<EngineProcess> engine;
  int port = 0;
};

TEST_F(HostileHttp, MalformedRequestsGet400AndTheConnectionCloses) {
  const std::vector<std::string> bad = {
      "GARBAGE\r\n\r\n",
      "GET\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET relative HTTP/1.1\r\nHost: x\r\n\r\n",
      std::string("GET /\0x HTTP/1.1\r\n\r\n", 20),
      "GET / HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
  };
  for (auto& raw : bad) {
    http::Connection c;
    ASSERT_TRUE(c.open("127.0.0.1", port));
    c.send(raw);
    auto r = c.readResponse(10s);
    EXPECT_EQ(r.status, 400) << raw;
    EXPECT_TRUE(c.waitClosed(5s)) << raw;
  }
  // A head that parses is answered before its body is looked at; a body
  // that turns out malformed then closes the connection.
  http::Connection c;
  ASSERT_TRUE(c.open("127.0.0.1", port));
  c.send("GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
  EXPECT_EQ(c.readResponse(10s).status, 404);
  EXPECT_TRUE(c.waitClosed(5s));
  expectAlive();
}

TEST_F(HostileHttp, HeaderFloodAndEndlessHeadersAreCut) {
  // Far more header bytes than any browser sends: refused, connection closed.
  std::string flood = "GET / HTTP/1.1\r\nHost: x\r\n";
  while (flood.size() < 2 * 1024 * 1024) flood += "X-Flood: " + std::string(1000, 'a') + "\r\n";
  flood += "\r\n";
  http::Connection big;
  ASSERT_TRUE(big.open("127.0.0.1", port));
  big.send(flood, 10s);
  auto r = big.readResponse(10s);
  EXPECT_EQ(r.status, 431);
  EXPECT_TRUE(big.waitClosed(5s));

  // A header that trickles in forever is cut by the header time-out, even
  // though bytes keep arriving.
  http::Connection slow;
  ASSERT_TRUE(slow.open("127.0.0.1", port));
  slow.send("GET / HTTP/1.1\r\nX-Slow: ");
  bool cut = false;
  for (int i = 0; i < 60 && !cut; ++i) {
    if (!slow.send("a", 1s)) cut = true;
    else cut = slow.waitClosed(500ms);
  }
  EXPECT_TRUE(cut) << "the server never closed a header that does not end";
  expectAlive();
}

// After its reply the rest of a chunked body is read and dropped. Framing
// that never ends carries no chunk data at all: the engine must neither hold
// it nor wait for it, and must go on answering others.
TEST_F(HostileHttp, EndlessChunkFramingAfterTheReplyIsCut) {
  struct Case {
    const char* name;
    std::string start;  // sent once the 404 head is in
    char fill;          // then this byte, without end
  };
  const std::vector<Case> cases = {
      {"chunk-size line", "1", '0'},
      {"chunk extension", "1;x=", 'a'},
      {"trailer", "0\r\nX: ", 'a'},
  };
  const std::size_t maxSent = 64u << 20;
  for (const auto& c : cases) {
    // An engine per case: buffers one case let go of would hide the next
    // one's growth.
    TempDir d;
    EngineProcess e({"-dir", d.path(), "-reserve-mb", "0"});
    ASSERT_TRUE(e.base()) << e.line();
    const pid_t pid = e.proc().pid();
    http::Connection conn;
    ASSERT_TRUE(conn.open("127.0.0.1", e.base()->port));
    ASSERT_TRUE(conn.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    ASSERT_EQ(conn.readResponse(10s).status, 404) << c.name;

    const long before = rssKiB(pid);
    long peak = before;
    const std::string fill(64 * 1024, c.fill);
    std::size_t sent = 0;
    bool refused = !conn.send(c.start);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!refused && sent < maxSent && std::chrono::steady_clock::now() < deadline) {
      if (conn.send(fill, 2s)) sent += fill.size();
      else refused = true;
      if (sent % (1u << 20) == 0) peak = std::max(peak, rssKiB(pid));
    }
    peak = std::max(peak, rssKiB(pid));
    const bool closed = conn.waitClosed(10s);
    std::printf("endless %s: %zu KiB sent, engine RSS %ld KiB -> %ld KiB at most (+%ld KiB), connection %s\n", c.name,
                sent / 1024, before, peak, peak - before, closed ? "closed" : "still open");
    EXPECT_TRUE(closed) << "the engine kept reading an endless " << c.name;
#ifndef VORNEX_SANITIZED
    EXPECT_LT(peak - before, 16 * 1024) << "KiB the engine grew by for an endless " << c.name;
#endif
    auto r = http::get(e.base()->port, e.base()->path("status") + "?ih=" + std::string(40, 'a'));
    EXPECT_EQ(r.status, 200) << c.name;
  }
}

TEST_F(HostileHttp, ManyIdleConnectionsDoNotStopOthers) {
  const long before = rssKiB(engine->proc().pid());
  std::vector<http::Connection> idle(1000);
  int opened = 0;
  for (auto& c : idle) opened += c.open("127.0.0.1", port, 2s) ? 1 : 0;
  EXPECT_EQ(opened, 1000);
  // Half of them started a request and stopped mid-header.
  for (std::size_t i = 0; i < idle.size(); i += 2) idle[i].send("GET /x HTTP/1.1\r\n");
  expectAlive();
  const long after = rssKiB(engine->proc().pid());
  EXPECT_LT(after - before, 64 * 1024) << "memory per idle connection stays small (KiB: " << before << " -> " << after << ")";
  idle.clear();
  expectAlive();
}

TEST_F(HostileHttp, IdleConnectionsHoldNoBufferOfTheirLastRequest) {
#ifdef VORNEX_SANITIZED
  GTEST_SKIP() << "the sanitizer's allocator keeps freed buffers resident (its quarantine)";
#endif
  // Each sends a request with close to the header limit, gets its reply and
  // stays open, idle: none may keep the memory that request needed.
  const int n = static_cast<int>(envNumber("VORNEX_IDLE_CONNS", 200));
  std::string big;
  while (big.size() < 900 * 1000) big += "X-Pad: " + std::string(60000, 'p') + "\r\n";
  const std::string req = "GET " + engine->base()->path("status") + "?ih=" + std::string(40, 'c') +
                          " HTTP/1.1\r\nHost: x\r\n" + big + "\r\n";
  const long before = rssKiB(engine->proc().pid());
  std::vector<http::Connection> idle(static_cast<std::size_t>(n));
  for (auto& c : idle) {
    ASSERT_TRUE(c.open("127.0.0.1", port));
    ASSERT_TRUE(c.send(req, 10s));
    ASSERT_EQ(c.readResponse(10s).status, 200);
  }
  const long after = rssKiB(engine->proc().pid());
  std::printf("RSS with %d idle connections after a 900 KB header each: %ld KiB -> %ld KiB\n", n, before, after);
  EXPECT_LT(after - before, 64 * 1024) << "KiB held by idle connections";
  expectAlive();
}

TEST_F(HostileHttp, TheTokenNeverShowsInLogsOrReplies) {
  const std::string tok = engine->base()->token;
  std::vector<std::string> targets = {
      "/" + std::string(32, '0') + "/status",
      "//" + tok + "/status?ih=" + std::string(40, 'b'),
      engine->base()->path("stream") + "?ih=bad",
      engine->base()->path("status") + "?ih=bad",
      "/" + tok.substr(0, 16) + "/stream",
  };
  for (auto& t : targets) {
    auto r = http::get(port, t);
    EXPECT_NE(r.status, 0) << t;
    // A reply may repeat a path the client sent, never one it did not.
    if (t.find(tok) == std::string::npos) {
      EXPECT_EQ(r.body.find(tok), std::string::npos) << t;
      for (auto& [k, v] : r.headers) EXPECT_EQ(v.find(tok), std::string::npos) << k;
    }
  }
  engine->proc().closeStdin();
  ASSERT_TRUE(engine->proc().wait(30s));
  EXPECT_EQ(engine->stderrText().find(tok), std::string::npos) << engine->stderrText();
}

}  // namespace
}  // namespace vtest
