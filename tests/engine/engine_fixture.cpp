#include "tests/engine/engine_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace vtest {

namespace {

std::string lower(std::string s) {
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
  return cond();
}

std::string hexOf(int n) {
  char buf[41];
  std::snprintf(buf, sizeof buf, "%08x", n);
  return std::string(buf) + std::string(32, 'a');
}

std::string getRequest(const std::string& target, const std::string& extra, const std::string& method) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + "\r\n";
}

Reply httpRequest(int port, const std::string& raw, bool head, std::chrono::milliseconds timeout) {
  Reply r;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    r.closed = true;
    return r;
  }
  ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
  std::string data;
  auto end = std::chrono::steady_clock::now() + timeout;
  std::size_t headerEnd = std::string::npos;
  std::int64_t length = -1;
  for (;;) {
    if (headerEnd != std::string::npos) {
      std::size_t bodyHave = data.size() - headerEnd;
      if (head || (length >= 0 && static_cast<std::int64_t>(bodyHave) >= length)) break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.closed = true;
      break;
    }
    data.append(buf, static_cast<std::size_t>(n));
    if (headerEnd == std::string::npos) {
      auto he = data.find("\r\n\r\n");
      if (he == std::string::npos) continue;
      headerEnd = he + 4;
      std::string head_ = data.substr(0, he);
      auto sp = head_.find(' ');
      r.status = std::atoi(head_.c_str() + sp + 1);
      std::size_t pos = head_.find("\r\n");
      while (pos != std::string::npos && pos < head_.size()) {
        auto next = head_.find("\r\n", pos + 2);
        std::string line = head_.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        auto c = line.find(':');
        if (c != std::string::npos) {
          std::string v = line.substr(c + 1);
          v.erase(0, v.find_first_not_of(' '));
          r.headers.emplace(lower(line.substr(0, c)), v);
        }
        pos = next;
      }
      if (r.has("content-length")) length = std::stoll(r.header("content-length"));
      if (r.status == 304 || r.status == 204) length = 0;
    }
  }
  if (headerEnd != std::string::npos) r.body = data.substr(headerEnd);
  r.complete = headerEnd != std::string::npos &&
               (head || length < 0 ? true : static_cast<std::int64_t>(r.body.size()) == length);
  // Bytes past this reply (a pipelined request's reply, read in the same
  // recv) prove the connection stayed open after it, whatever follows them.
  const bool more = headerEnd != std::string::npos && !head && length >= 0 &&
                    data.size() > headerEnd + static_cast<std::size_t>(length);
  if (!r.closed && !more) {
    // Is the connection closed right after the reply? A short poll tells.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      char c;
      if (::recv(fd, &c, 1, MSG_PEEK) <= 0) r.closed = true;
    }
  }
  ::close(fd);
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
