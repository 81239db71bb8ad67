// Start, close, routing and the cross-origin policy, over the in-memory client.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "tests/engine/engine_fixture.hpp"

namespace vtest {
namespace fs = std::filesystem;

TEST_F(EngineTest, StartWipesCacheFolderAndCloseRemovesIt) {
  // The leftover tree has to exist before start(), since starting is what must clear it.
  fs::create_directories(root.path() + "/p2p/old/deep");
  std::ofstream(root.path() + "/p2p/old/deep/f") << "x";
  start();
  EXPECT_TRUE(std::regex_match(engine->Base, std::regex(R"(http://127\.0\.0\.1:\d+/[0-9a-f]{32})")));
  EXPECT_EQ(engine->Base.size(), 50 + std::to_string(port).size());
  const std::string dir = root.path() + "/p2p";
  EXPECT_EQ(engine->cacheDir(), dir);
  EXPECT_TRUE(fs::is_empty(dir));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask 0077 picks out the group and other permission bits, so a mode of 0700 passes and 0750
  // fails.
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the cache folder is private";
  ASSERT_EQ(fake.starts.size(), 1u);
  EXPECT_EQ(fake.starts[0].dataDir, dir);
  EXPECT_TRUE(fake.starts[0].ipv6);

  engine->Close();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fake.client->closed());
  // The fixture's port number outlives the engine, so the old address can still be tried; status 0
  // is the Reply default, left when no response arrives.
  Reply r = httpRequest(port, getRequest(path("status", "ih=" + hexOf(1))));
  EXPECT_EQ(r.status, 0) << "the port no longer answers";
  engine->Close();  // a second close does nothing
}

// Neither a nor b exists beforehand, so the start has to create the whole chain before its own p2p
// folder. The engine here is a local one that TearDown does not know about, hence the explicit
// Close at the end.
TEST_F(EngineTest, MissingRootIsCreatedWithParents) {
  std::string deep = root.path() + "/a/b";
  auto r = p2p::StartOptsWith(deep, {1, 0, 0}, [&] {
    p2p::EngineHooks h;
    h.startClient = fake.factory();
    return h;
  }());
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(fs::is_directory(deep + "/p2p"));
  r.value->Close();
}

// A regular file where the root should be makes creating the folder impossible. The error must
// name the operation and the path, and the empty list of starts shows that the folder is dealt
// with before the client is launched.
TEST_F(EngineTest, RootThatIsAFileFailsWithTheCreationError) {
  std::string file = root.path() + "/plain";
  std::ofstream(file) << "x";
  p2p::EngineHooks h;
  h.startClient = fake.factory();
  auto r = p2p::StartOptsWith(file, {1, 0, 0}, h);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.message().find("mkdir " + file), std::string::npos) << r.err.message();
  EXPECT_TRUE(fake.starts.empty()) << "nothing is started";
}

TEST_F(EngineTest, ClientStartIsRetriedOnceWithoutIPv6) {
  // The fake refuses this many starts before one succeeds, so 1 exercises the fallback and 2,
  // further down, exhausts it.
  fake.failStarts = 1;
  start();
  ASSERT_EQ(fake.starts.size(), 2u);
  EXPECT_TRUE(fake.starts[0].ipv6);
  EXPECT_FALSE(fake.starts[1].ipv6);
  // The next start uses the same root, so this engine gives up the cache folder first; after the
  // reset TearDown has nothing left to close.
  engine->Close();
  engine.reset();

  FakeFactory twice;
  twice.failStarts = 2;
  p2p::EngineHooks h;
  h.startClient = twice.factory();
  auto r = p2p::StartOptsWith(root.path(), {1, 0, 0}, h);
  ASSERT_TRUE(r.err);
  // When both attempts fail, the client's own error reaches the caller.
  EXPECT_EQ(r.err.message(), "listen failed");
  EXPECT_EQ(twice.starts.size(), 2u) << "no third attempt";
}

TEST_F(EngineTest, OptionsAreStoredWithTheKeepFallback) {
  struct Case {
    p2p::Options in;
    std::int64_t keep, conns;
  };
  // A Keep of zero or below becomes 2, while 1 and 3 stay as given. Conns is passed on untouched,
  // even 0 and -1, both to the stored options and to the client.
  for (auto c : {Case{{0, 0, 30}, 2, 30}, Case{{-5, 0, 1}, 2, 1}, Case{{1, 0, 0}, 1, 0}, Case{{3, 0, -1}, 3, -1}}) {
    // A new factory for this round means starts.at(0) is this round's start and not an earlier
    // one's.
    FakeFactory f;
    p2p::EngineHooks h;
    h.startClient = f.factory();
    auto r = p2p::StartOptsWith(root.path(), c.in, h);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.value->options().Keep, c.keep);
    EXPECT_EQ(r.value->options().Conns, c.conns);
    EXPECT_EQ(f.starts.at(0).conns, c.conns);
    // The rounds share one root, so the engine is closed before the next one starts there.
    r.value->Close();
  }
}

TEST_F(EngineTest, RouterAnswersOnlyTheTwoExactPaths) {
  start();
  const std::string tok = engine->pathToken();
  struct Case {
    std::string target;
    int status;
    std::string location;
  };
  // A path already in its simplest form is matched exactly, so a trailing slash, another case or a
  // wrong token gives 404. A path with doubled slashes or dot segments is redirected to its
  // simplified form with the query kept, even when that form would itself be 404: in the last case
  // the two ".." cancel both segments before them, leaving "/".
  std::vector<Case> cases = {
      {"/" + tok + "/stream/", 404, ""},
      {"/" + tok, 404, ""},
      {"/" + tok + "/", 404, ""},
      {"/" + std::string(32, '0') + "/status?ih=" + hexOf(1), 404, ""},
      {"/" + tok + "/STATUS", 404, ""},
      {"/", 404, ""},
      {"//" + tok + "/status?ih=x&y=1", 301, "/" + tok + "/status?ih=x&y=1"},
      {"/" + tok + "/./status", 301, "/" + tok + "/status"},
      {"/a/../" + tok + "/status?q", 301, "/" + tok + "/status?q"},
      {"/x/%0d%0aSet-Cookie:%20a/../..", 301, "/"},
  };
  for (auto& c : cases) {
    Reply r = httpRequest(port, getRequest(c.target));
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n") << c.target;
    }
    if (c.status == 404) {
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
    if (c.status == 301) {
      EXPECT_EQ(r.header("location"), c.location) << c.target;
    }
  }
  // A header a client could smuggle in through an escaped path stays escaped.
  Reply r = httpRequest(port, getRequest("/%0d%0aX-Evil:%201//x"));
  EXPECT_EQ(r.status, 301);
  EXPECT_FALSE(r.has("x-evil"));
  // The escapes went out as %0d and come back as %0D, so the path was decoded and escaped anew,
  // and the line break never reaches the header as raw bytes.
  EXPECT_EQ(r.header("location"), "/%0D%0AX-Evil:%201/x");
  // Any method reaches the handler.
  Reply post = get("status", "ih=" + hexOf(1), "", "POST");
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, "{\"known\":false}\n");
}

TEST_F(EngineTest, ServerLevelBehaviour) {
  start();
  // "OPTIONS *" names the server and not a path, so it gets a plain 200 without cross-origin
  // headers, although this origin is an allowed one and a preflight for a path would get 204.
  Reply star = httpRequest(port, "OPTIONS * HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost\r\n\r\n");
  EXPECT_EQ(star.status, 200);
  EXPECT_EQ(star.body, "");
  EXPECT_FALSE(star.has("access-control-allow-origin"));

  // HTTP/1.0 and 1.1 persistent connections: two requests on one connection.
  std::string two = "GET " + path("status", "ih=" + hexOf(1)) + " HTTP/1.1\r\nHost: x\r\n\r\n" + "GET " +
                    path("status", "ih=" + hexOf(2)) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // Both requests go out in one write but only the first reply is parsed; the second reply's bytes
  // then show that the connection stayed open.
  Reply first = httpRequest(port, two);
  EXPECT_EQ(first.status, 200);
  EXPECT_FALSE(first.closed) << "kept open for the second request";
  // HTTP/1.0 without a keep-alive header means one request per connection, so the server closes
  // after the reply.
  Reply old = httpRequest(port, "GET " + path("status", "ih=" + hexOf(1)) + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.status, 200);
  EXPECT_TRUE(old.closed);

  Reply bad = httpRequest(port, "NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.closed);
}

TEST_F(EngineTest, CrossOriginHeadersForAllowedOriginsOnly) {
  start();
  struct Case {
    std::string origin;
    bool allowed;
  };
  std::vector<Case> cases = {
      {"http://localhost:5173", true},
      {"http://localhost", true},
      {"http://127.0.0.1:8080", true},
      {"http://localhost.evil.com", false},
      {"http://127.0.0.10", false},
      {"https://localhost", false},
      {"https://" VORNEX_TEST_APP_HOST, true},
      {"https://www." VORNEX_TEST_APP_HOST, true},
      {"https://" VORNEX_TEST_APP_HOST ":443", false},
      {"https://" VORNEX_TEST_APP_HOST "/", false},
      {"null", false},
      {"https://evil.com", false},
  };
  for (auto& c : cases) {
    // "nothing" is not a route, so this also checks that error replies carry the headers; without
    // them a page could not read the error.
    for (std::string route : {"status", "nothing"}) {
      Reply r = get(route, "ih=" + hexOf(1), "Origin: " + c.origin + "\r\n");
      EXPECT_EQ(r.has("access-control-allow-origin"), c.allowed) << c.origin << " " << route;
      if (c.allowed) {
        // The reply repeats the caller's origin and not a wildcard.
        EXPECT_EQ(r.header("access-control-allow-origin"), c.origin);
        EXPECT_EQ(r.header("access-control-allow-private-network"), "true");
        EXPECT_EQ(r.header("access-control-allow-headers"), "Range");
        EXPECT_EQ(r.header("access-control-expose-headers"), "Content-Length, Content-Range, Accept-Ranges");
      }
    }
    // Every preflight gets 204 and no body, whatever the path or token.
    for (std::string target : {path("stream"), std::string("/"), std::string("/nope/stream")}) {
      Reply pre = httpRequest(port, getRequest(target, "Origin: " + c.origin + "\r\n", "OPTIONS"));
      EXPECT_EQ(pre.status, 204) << target;
      EXPECT_EQ(pre.body, "");
      EXPECT_EQ(pre.has("access-control-allow-origin"), c.allowed);
    }
  }
  // A lower-case method is no preflight.
  Reply lower = httpRequest(port, getRequest(path("status", "ih=zz"), "", "options"));
  // The 400 comes from the invalid hash "zz", which shows that the request reached the status
  // handler instead of being answered 204 as a preflight.
  EXPECT_EQ(lower.status, 400);
  Reply none = get("status", "ih=" + hexOf(1));
  EXPECT_FALSE(none.has("access-control-allow-origin"));
}

}  // namespace vtest
