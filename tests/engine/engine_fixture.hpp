#pragma once
// An engine over the in-memory client, reached through real loopback HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "p2p/engine.hpp"
#include "tests/support/fake_client.hpp"
#include "tests/support/subprocess.hpp"

namespace vtest {

struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lowercase names
  std::string body;
  bool complete = false;  // the body matched Content-Length (or there was none)
  bool closed = false;    // the server closed the connection after it
  std::string header(const std::string& lower) const {
    auto it = headers.find(lower);
    return it == headers.end() ? "" : it->second;
  }
  bool has(const std::string& lower) const { return headers.count(lower) > 0; }
};

// One request on a new connection; reads the reply (HEAD: no body).
Reply httpRequest(int port, const std::string& raw, bool head = false,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
// "GET <target> HTTP/1.1" with extra header lines ("Name: value\r\n" each).
std::string getRequest(const std::string& target, const std::string& extra = "", const std::string& method = "GET");

class EngineTest : public ::testing::Test {
 protected:
  void start(p2p::Options opt = {1, 0, 30}, std::chrono::milliseconds metadataTimeout = std::chrono::seconds(30),
             std::function<std::int64_t(const std::string&)> freeBytes = nullptr,
             std::chrono::milliseconds watchInterval = std::chrono::seconds(4));
  void TearDown() override;

  // Target paths under the token.
  std::string path(const std::string& route, const std::string& query = "") const;
  Reply get(const std::string& route, const std::string& query = "", const std::string& extra = "",
            const std::string& method = "GET");
  // Admits ih with a stream request on another thread, then gives metadata.
  std::shared_ptr<FakeTorrent> admit(const std::string& hex, std::string name,
                                     std::vector<FakeTorrent::FileSpec> files, bool available = true);
  // Waits (bounded) until the client holds ih.
  std::shared_ptr<FakeTorrent> waitHeld(const std::string& hex);

  TempDir root;
  FakeFactory fake;
  std::string mediaWorker = VORNEX_MEDIA_BINARY;  // what start() hands the engine
  int mediaIdle = -1;                               // and how many workers it starts ahead
  p2p::EnginePtr engine;
  int port = 0;
};

std::string hexOf(int n);  // a distinct 40-digit info hash per n
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace vtest
