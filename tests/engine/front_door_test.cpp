// The HTTP front door under requests a browser would not send: huge fields,
// bodies, pipelining and hang-ups at awkward moments. The engine must answer,
// keep serving everybody else and leave nothing waiting behind a gone client.
#include <future>
#include <thread>

#include "tests/engine/engine_fixture.hpp"
#include "tests/support/http_client.hpp"

namespace vtest {
namespace {

using namespace std::chrono_literals;

class FrontDoor : public EngineTest {
 protected:
  void SetUp() override { start({2, 0, 30}); }
  std::string statusTarget(int n = 1) { return path("status", "ih=" + hexOf(n)); }
  void expectAlive() {
    auto r = http::get(port, statusTarget());
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "{\"known\":false}\n");
  }
  // A held torrent with metadata and no bytes yet: reads of it wait.
  std::shared_ptr<FakeTorrent> stalledTorrent(int n) {
    const std::string ih = hexOf(n);
    auto t = admit(ih, "v.mp4", {{"v.mp4", std::string(1 << 20, 'v')}}, false);
    return t;
  }
  // Every drop from here on takes until release(), as a slow storage close
  // would (20 s at most); dropping() tells when one has begun.
  void holdDrops() {
    fake.client->onDrop = [this, released = release_.get_future().share()] {
      dropping_ = true;
      released.wait_for(20s);
    };
  }
  bool dropping() const { return dropping_.load(); }
  void release() { release_.set_value(); }

 private:
  std::promise<void> release_;
  std::atomic<bool> dropping_{false};
};

TEST_F(FrontDoor, OversizedFieldsAre431AndTheEngineGoesOn) {
  const std::string ranges = [] {
    std::string r = "bytes=0-0";
    for (int i = 1; i < 20000; ++i) r += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    return r;
  }();
  struct Case {
    const char* what;
    std::string field;
  };
  const std::vector<Case> cases = {
      {"a 100 KB value", "X-Pad: " + std::string(100 * 1000, 'p')},
      {"a Range of 20,000 parts", "Range: " + ranges},
      {"a value just past 64 KiB", "X-Pad: " + std::string(65536, 'p')},
      {"a 70 KB field name", std::string(70 * 1000, 'N') + ": v"},
  };
  for (auto& c : cases) {
    http::Connection conn;
    ASSERT_TRUE(conn.open("127.0.0.1", port));
    ASSERT_TRUE(conn.send("GET " + statusTarget() + " HTTP/1.1\r\nHost: x\r\n" + c.field + "\r\n\r\n", 10s));
    auto r = conn.readResponse(10s);
    EXPECT_EQ(r.status, 431) << c.what;
    EXPECT_TRUE(conn.waitClosed(5s)) << c.what;
    expectAlive();
  }
  // Many fields that are each within bounds still make an ordinary request.
  std::string many;
  while (many.size() < 900 * 1000) many += "X-Many: " + std::string(60000, 'm') + "\r\n";
  auto r = http::roundTrip(port, "GET " + statusTarget() + " HTTP/1.1\r\nHost: x\r\n" + many + "\r\n", 10s);
  EXPECT_EQ(r.status, 200);
}

TEST_F(FrontDoor, RequestsWithABodyAreRoutedAndTheConnectionCarriesOn) {
  struct Case {
    const char* what;
    std::string head;  // method and headers, before the blank line
    std::string body;
  };
  const std::string t = statusTarget();
  const std::vector<Case> cases = {
      {"POST with Content-Length 0", "POST " + t + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n", ""},
      {"POST with a small body", "POST " + t + " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n", "hello"},
      {"PUT with a chunked body", "PUT " + t + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n",
       "5\r\nhello\r\n0\r\n\r\n"},
      {"GET with a 200 KB body", "GET " + t + " HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n",
       std::string(200000, 'b')},
  };
  for (auto& c : cases) {
    http::Connection conn;
    ASSERT_TRUE(conn.open("127.0.0.1", port));
    ASSERT_TRUE(conn.send(c.head + "\r\n" + c.body, 10s));
    auto r = conn.readResponse(10s);
    EXPECT_EQ(r.status, 200) << c.what;
    EXPECT_EQ(r.body, "{\"known\":false}\n") << c.what;
    // The body was dropped, so the next request on the connection is read as one.
    ASSERT_TRUE(conn.send("GET " + statusTarget(2) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto second = conn.readResponse(10s);
    EXPECT_EQ(second.status, 200) << c.what;
    EXPECT_FALSE(second.closed) << c.what;
  }
  // Other routes answer as they would without a body.
  auto missing = http::roundTrip(port, "POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 10s);
  EXPECT_EQ(missing.status, 404);
}

TEST_F(FrontDoor, TheReplyNeverWaitsForTheBody) {
  // The body is announced but not sent: the answer comes all the same, and a
  // body too large to drop closes the connection after it.
  http::Connection conn;
  ASSERT_TRUE(conn.open("127.0.0.1", port));
  ASSERT_TRUE(conn.send("POST " + statusTarget() + " HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n"));
  auto r = conn.readResponse(10s);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"known\":false}\n");
  conn.send(std::string(512 * 1024, 'x'), 10s);  // may fail once the server has closed
  EXPECT_TRUE(conn.waitClosed(10s)) << "a body past the bound is not read to its end";

  // A stream request with a body streams.
  auto t = admit(hexOf(40), "v.mp4", {{"v.mp4", "0123456789"}});
  ASSERT_TRUE(t);
  auto s = http::roundTrip(port, "POST " + path("stream", "ih=" + hexOf(40)) +
                                     " HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody",
                           10s);
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, "0123456789");
}

// A client that leaves while its request is served must leave no read
// waiting and no reader holding its window, whenever it leaves.
TEST_F(FrontDoor, AHangUpOutsideAReadStillClosesTheReader) {
  // During the open job: the reader is made after the client left.
  {
    auto t = stalledTorrent(50);
    ASSERT_TRUE(t);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> opening{false};
    t->onOpenReader = [&opening, released] {
      opening = true;
      released.wait_for(10s);
    };
    http::Connection conn;
    ASSERT_TRUE(conn.open("127.0.0.1", port));
    ASSERT_TRUE(conn.send("GET " + path("stream", "ih=" + hexOf(50)) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return opening.load(); }));
    conn.close();
    std::this_thread::sleep_for(100ms);  // the hang-up reaches the server first
    release.set_value();
    EXPECT_TRUE(eventually([&] { return t->openReaders() == 0; }, 5s)) << "the reader waited for a gone client";
  }
  // With a pipelined request behind it: the bytes that arrive first must not
  // hide the hang-up that follows them.
  {
    auto t = stalledTorrent(51);
    ASSERT_TRUE(t);
    http::Connection conn;
    ASSERT_TRUE(conn.open("127.0.0.1", port));
    ASSERT_TRUE(conn.send("GET " + path("stream", "ih=" + hexOf(51)) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return t->openReaders() == 1; }));
    ASSERT_TRUE(conn.send("GET " + statusTarget() + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(100ms);
    conn.close();
    EXPECT_TRUE(eventually([&] { return t->openReaders() == 0; }, 5s)) << "the hang-up after pipelined bytes was missed";
  }
  expectAlive();
}

TEST_F(FrontDoor, StatusDoesNotWaitBehindAnEviction) {
  // Keep 2: the third admission evicts, and this drop takes as long as the test says.
  admit(hexOf(60), "a.mp4", {{"a.mp4", "a"}});
  admit(hexOf(61), "b.mp4", {{"b.mp4", "b"}});
  holdDrops();
  auto evicting = std::async(std::launch::async, [&] { return get("stream", "ih=" + hexOf(62)); });
  ASSERT_TRUE(eventually([&] { return dropping(); }));
  // A player's worth of stream requests queue behind the eviction's lock...
  std::vector<std::future<Reply>> queued;
  for (int i = 0; i < 6; ++i)
    queued.push_back(std::async(std::launch::async, [this, i] { return get("stream", "ih=" + hexOf(70 + i)); }));
  std::this_thread::sleep_for(200ms);
  // ...and status still answers while the drop is held.
  auto r = http::get(port, path("status", "ih=" + hexOf(61)), {}, 5s);
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "{\"info\":true,\"known\":true,\"peers\":0,\"read\":0,\"seeds\":0}\n");
  EXPECT_TRUE(dropping());
  EXPECT_EQ(evicting.wait_for(0ms), std::future_status::timeout) << "the eviction was still under way";
  release();
  // Nobody sends the queued torrents' metadata: their waits end at shutdown.
  engine->Close();
  evicting.get();
  for (auto& q : queued) q.get();
}

// A torrent already held is served while the admission of another one
// waits for an evicted torrent's storage to close: the eviction is that
// admission's business, not every player's.
TEST_F(FrontDoor, AHeldTorrentIsServedWhileAnotherIsEvicted) {
  admit(hexOf(63), "a.mp4", {{"a.mp4", "aaaa"}});
  admit(hexOf(64), "b.mp4", {{"b.mp4", "bbbb"}});
  holdDrops();
  auto evicting = std::async(std::launch::async, [&] { return get("stream", "ih=" + hexOf(65)); });
  ASSERT_TRUE(eventually([&] { return dropping(); }));
  auto r = http::get(port, path("stream", "ih=" + hexOf(64)), {"Range: bytes=1-2"}, 5s);
  EXPECT_EQ(r.status, 206) << "B waited behind A's eviction: " << r.error;
  EXPECT_EQ(r.body, "bb");
  EXPECT_EQ(evicting.wait_for(0ms), std::future_status::timeout) << "the eviction was still under way";
  release();
  engine->Close();
  evicting.get();
}

TEST_F(FrontDoor, TypesThatRunScriptAreSandboxed) {
  struct Case {
    std::string name, data;
    bool sandboxed;
  };
  const std::vector<Case> cases = {
      {"page.html", "<p>hi</p>", true},
      {"pic.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", true},
      {"doc.xml", "<a/>", true},
      {"page.xhtml", "<html/>", true},
      {"sniffed.unknownext", "<html><script>alert(1)</script>", true},
      {"movie.mp4", "not really", false},
      {"notes.txt", "plain", false},
  };
  int n = 80;
  for (auto& c : cases) {
    const std::string ih = hexOf(n++);
    ASSERT_TRUE(admit(ih, c.name, {{c.name, c.data}}));
    Reply r = get("stream", "ih=" + ih);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.has("content-security-policy"), c.sandboxed) << c.name << " " << r.header("content-type");
    if (c.sandboxed) {
      EXPECT_EQ(r.header("content-security-policy"), "sandbox") << c.name;
    }
  }
}

}  // namespace
}  // namespace vtest
