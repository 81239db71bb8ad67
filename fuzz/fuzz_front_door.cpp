// The whole front door: arbitrary bytes, written in arbitrary pieces, as one
// client connection to a running engine (the real server, router, handlers
// and reply code) over an in-memory BitTorrent client. Several requests may
// ride one connection. The engine must answer with HTTP or close, never
// crash, and let go of the connection once the client has finished sending.
//
// Input: the first byte sets the size of the pieces the rest is written in;
// the text "TOKEN" in the rest becomes the engine's path token, so inputs can
// reach the routes, and "@@" with a byte k repeats the byte before it
// 1024 × k times. Torrents added by a request get a small file list at
// once, unless the info hash's first digit is odd: those never get metadata.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_check.hpp"
#include "p2p/engine.hpp"
#include "tests/support/fake_client.hpp"

namespace {

using namespace std::chrono_literals;

class AutoClient final : public vtest::FakeClient {
 public:
  p2p::Result<p2p::AddResult> add(const p2p::InfoHash& ih) override {
    auto r = FakeClient::add(ih);
    if (r.err || !r.value.isNew || (ih.bytes[0] >> 4) % 2 == 1) return r;
    auto t = torrent(ih);
    if (!t) return r;
    switch (ih.bytes[0] % 4) {
      case 0:
        t->giveMetadata("show", "", {{"show/a.mp4", std::string(3000, 'v')}, {"show/b.txt", "notes"}});
        break;
      case 1:
        t->giveMetadata("odd.bin", "", {{"odd.bin", "<html><script>x</script>" + std::string(700, 'h')}});
        break;
      case 2:
        t->giveMetadata("empty.mkv", "", {{"empty.mkv", ""}});
        break;
      default:
        t->giveMetadata("m", "", {{"m/one.webm", std::string(100, '1')}, {"m/two.mp4", std::string(40000, '2')}});
        break;
    }
    t->makeAllAvailable();
    return r;
  }
};

struct Harness {
  std::string root;
  p2p::EnginePtr engine;
  int port = 0;
  std::string token;

  Harness() {
    char tmpl[] = "/tmp/vornex-fuzz-door.XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    root = tmpl;
    // The engine lives as long as the process and is never stopped, so its
    // folder would stay behind every run: it goes at exit instead.
    static std::string toRemove;
    toRemove = root;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(toRemove, ec);
    });
    p2p::EngineHooks hooks;
    hooks.startClient = [](const p2p::ClientSettings&) -> p2p::Result<p2p::TorrentClientPtr> {
      return {std::make_shared<AutoClient>(), {}};
    };
    hooks.metadataTimeout = 200ms;
    hooks.ioThreads = 2;
    auto r = p2p::StartOptsWith(root, p2p::Options{2, 0, 30}, hooks);
    if (r.err) {
      std::fprintf(stderr, "engine did not start: %s\n", r.err.message().c_str());
      std::abort();
    }
    engine = r.value;
    token = engine->pathToken();
    port = std::stoi(engine->Base.substr(engine->Base.find(':', 7) + 1));
  }
};

Harness& harness() {
  static Harness* h = new Harness();  // lives as long as the process
  return *h;
}

// "@@" and a byte k repeat the byte before them 1024 × k times more, so that
// short inputs can carry the huge fields and bodies a hostile client sends.
std::string expanded(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 2, "@@") == 0 && i + 2 < s.size() && !out.empty() && out.size() < (2u << 20)) {
      out.append(1024u * static_cast<unsigned char>(s[i + 2]), out.back());
      i += 2;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::string withToken(std::string s, const std::string& token) {
  for (auto at = s.find("TOKEN"); at != std::string::npos; at = s.find("TOKEN", at + token.size()))
    s.replace(at, 5, token);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto& h = harness();
  const std::size_t piece = 1 + static_cast<std::size_t>(data[0]) * 64;
  const std::string input =
      withToken(expanded(std::string(reinterpret_cast<const char*>(data) + 1, size - 1)), h.token);

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(h.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);

  std::string reply;
  auto drain = [&](int waitMs) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, waitMs) > 0) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      if (reply.size() < (1u << 20)) reply.append(buf, static_cast<std::size_t>(n));
      waitMs = 0;
    }
    return true;
  };
  bool open = true;
  for (std::size_t off = 0; off < input.size() && open; off += piece) {
    const auto n = std::min(piece, input.size() - off);
    if (::send(fd, input.data() + off, n, MSG_NOSIGNAL) < 0) break;
    open = drain(0);
  }
  ::shutdown(fd, SHUT_WR);
  // The client has said all it will: the engine finishes and closes.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (open && std::chrono::steady_clock::now() < deadline) open = drain(100);
  ::close(fd);
  if (open) {
    std::fprintf(stderr, "the engine kept the connection open 10 s after the client finished\n");
    std::abort();
  }
  FUZZ_CHECK(reply.empty() || reply.rfind("HTTP/1.", 0) == 0);
  return 0;
}
