/*
 * Runs each HTTP exchange over a non-blocking socket, with poll supplying the waits and a deadline
 * bounding them. open must succeed before send or a read. Received bytes gather in buf_, which
 * fill alone appends to from the socket; readResponse and readRaw then take what they need from
 * its front, so bytes past one response stay there for the next call. eof_ and error_ carry the
 * connection's end and the last failure between calls. roundTrip strings the steps together on a
 * connection of its own.
 */
#include "tests/support/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace vtest::http {
namespace {

using Clock = std::chrono::steady_clock;

// Turns a deadline into a poll time-out. A past deadline gives 0, because poll takes a negative
// value as wait for ever, and the upper bound keeps the result inside an int.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

bool iequals(std::string_view a, std::string_view b) {
  // The unsigned char casts matter: tolower is undefined for a negative char other than EOF.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::vector<std::string> Response::headerAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

// The in-class initialisers have already set fd_ to -1, so the close() inside the assignment finds
// nothing to close.
Connection::Connection(Connection&& o) noexcept { *this = std::move(o); }
Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    close();
    // Leaving -1 behind keeps the source's destructor from closing the descriptor that now belongs
    // here.
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
    eof_ = o.eof_;
    error_ = std::move(o.error_);
  }
  return *this;
}
Connection::~Connection() { close(); }

// Leaves buf_ and eof_ as they are, so atEof still answers afterwards. Setting fd_ to -1 makes a
// second call harmless.
void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Drops any earlier connection together with its unread bytes. The address is parsed as IPv4
// first, then IPv6, with no name lookup.
bool Connection::open(const std::string& host, int port, std::chrono::milliseconds timeout) {
  close();
  buf_.clear();
  eof_ = false;
  sockaddr_storage ss{};
  socklen_t len;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a4;
  } else if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a6;
  } else {
    error_ = "not a numeric address: " + host;
    return false;
  }
  // Non-blocking mode makes connect, send and recv return at once, which leaves the waiting to
  // poll and its time-outs. SOCK_CLOEXEC keeps the socket out of programs the process executes.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    err = errno;
    // The normal answer of a non-blocking connect. The socket turns writable when the attempt
    // ends, whether it worked or not, so SO_ERROR is then read into err, where 0 means connected.
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (n <= 0) {
        err = n == 0 ? ETIMEDOUT : errno;
      } else {
        socklen_t el = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
      }
    }
  }
  if (err != 0) {
    ::close(fd);
    error_ = std::string("connect: ") + std::strerror(err);
    return false;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Set last, so a failed attempt leaves isOpen() false.
  fd_ = fd;
  return true;
}

// One deadline covers all the bytes, however many partial writes they take; each write drops what
// the kernel accepted from the front of the view.
bool Connection::send(std::string_view bytes, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
    // default end the process; with it the call fails with EPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, msLeft(deadline)) <= 0) {
        error_ = "send: timed out";
        return false;
      }
      continue;
    }
    error_ = std::string("send: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Closes the sending half alone: the peer reads EOF while its reply can still be received here.
void Connection::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Returns true after one successful recv, so callers loop until buf_ holds enough. It tries recv
// before looking at the deadline, so data that has already arrived is taken even when time is up.
bool Connection::fill(Clock::time_point deadline, bool* timedOut) {
  if (eof_ || fd_ < 0) return false;
  for (;;) {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf_.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error_ = std::string("recv: ") + std::strerror(errno);
      eof_ = true;  // a reset counts as the peer closing
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    int left = msLeft(deadline);
    // With no time left the poll is skipped and r stays 0, which is the time-out case below. When
    // poll reports the socket ready, the loop goes back to recv to learn whether that means data,
    // EOF or an error.
    int r = left > 0 ? ::poll(&p, 1, left) : 0;
    if (r == 0) {
      if (timedOut) *timedOut = true;
      return false;
    }
    if (r < 0 && errno != EINTR) {
      error_ = std::string("poll: ") + std::strerror(errno);
      return false;
    }
  }
}

// Reads the header, then the body in one of four ways: none, chunked, by length, or up to EOF. A
// single deadline spans all of it, and a failure returns what was parsed so far.
Response Connection::readResponse(std::chrono::milliseconds timeout, const ReadOptions& opt) {
  Response r;
  const auto deadline = Clock::now() + timeout;
  // Status line and headers.
  std::size_t end;
  // The blank line may arrive split over two reads, so the whole buffer is searched again after
  // each fill.
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline, &r.timedOut)) {
      r.closed = eof_;
      r.error = r.timedOut ? "timed out waiting for the header" : "connection closed before the header ended";
      return r;
    }
  }
  std::string head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  std::size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  {
    auto sp1 = statusLine.find(' ');
    r.version = statusLine.substr(0, sp1);
    if (sp1 != std::string::npos) {
      auto sp2 = statusLine.find(' ', sp1 + 1);
      // For "HTTP/1.1 404 Not Found", sp1 is 8 and sp2 is 12, so three characters from 9 give 404
      // and the rest is the reason. Without a second space the code runs to the end and the reason
      // stays empty.
      r.status = std::atoi(statusLine.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1).c_str());
      if (sp2 != std::string::npos) r.reason = statusLine.substr(sp2 + 1);
    }
  }
  std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    // The last header line has no CRLF of its own, since head was cut before the blank line.
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    // Splits at the first colon, so a value may contain more of them. A line without a colon is
    // skipped.
    if (colon != std::string::npos) r.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    pos = e + 2;
  }
  r.headComplete = true;

  // Body.
  const bool noBody = opt.headRequest || r.status / 100 == 1 || r.status == 204 || r.status == 304;
  // These replies end with the header even if it announces a length; waiting for a body would run
  // into the time-out. After a 1xx reply, the final one is read by another call.
  if (noBody) {
    r.complete = true;
    return r;
  }
  auto te = r.header("Transfer-Encoding");
  // Tested before Content-Length, so chunked framing wins when both headers are present.
  if (te && te->find("chunked") != std::string::npos) {
    for (int chunks = 0; chunks < 1'000'000; ++chunks) {
      std::size_t le;
      while ((le = buf_.find("\r\n")) == std::string::npos)
        if (!fill(deadline, &r.timedOut)) goto shortBody;
      // Parsing stops at the first character that is not a hex digit: "1a;x=1" gives 26 and the
      // extension is ignored.
      std::size_t size = std::strtoull(buf_.substr(0, le).c_str(), nullptr, 16);
      buf_.erase(0, le + 2);
      if (size == 0) {  // trailers end with an empty line
        std::size_t te2;
        while ((te2 = buf_.find("\r\n")) == std::string::npos)
          if (!fill(deadline, &r.timedOut)) goto shortBody;
        // Removes trailer lines one by one until a CRLF stands at the very front, which is the
        // empty line.
        while (te2 != 0) {
          buf_.erase(0, te2 + 2);
          while ((te2 = buf_.find("\r\n")) == std::string::npos)
            if (!fill(deadline, &r.timedOut)) goto shortBody;
        }
        buf_.erase(0, 2);
        r.complete = true;
        return r;
      }
      // The two extra bytes are the CRLF after the chunk's data; both must be in before the chunk
      // is consumed.
      while (buf_.size() < size + 2)
        if (!fill(deadline, &r.timedOut)) goto shortBody;
      r.body.append(buf_, 0, size);
      buf_.erase(0, size + 2);
      // Tested after a whole chunk is added, so the body can pass maxBody; complete stays false.
      if (r.body.size() >= opt.maxBody) return r;
    }
    goto shortBody;
  }
  if (auto cl = r.header("Content-Length")) {
    std::size_t want = std::strtoull(cl->c_str(), nullptr, 10);
    // With a length of 10 and maxBody 4, four bytes are taken and complete is false, yet no error
    // is set because the limit was reached.
    std::size_t limit = std::min(want, opt.maxBody);
    while (buf_.size() < limit)
      if (!fill(deadline, &r.timedOut)) break;
    std::size_t take = std::min(buf_.size(), limit);
    r.body = buf_.substr(0, take);
    buf_.erase(0, take);
    r.complete = r.body.size() == want;
    if (r.body.size() < limit) {
      r.closed = eof_;
      r.error = "short body: " + std::to_string(r.body.size()) + " of " + std::to_string(want) + " bytes";
    }
    return r;
  }
  // Neither length nor chunks: the body runs to the end of the connection.
  while (buf_.size() < opt.maxBody && fill(deadline, &r.timedOut)) {
  }
  r.body = buf_.substr(0, std::min(buf_.size(), opt.maxBody));
  buf_.erase(0, r.body.size());
  r.closed = eof_;
  // EOF is the sole end mark here, so a time-out leaves the response incomplete.
  r.complete = eof_;
  return r;

// Chunks decoded before the failure stay in r.body. The gotos above forbid new initialised
// variables at function scope between them and this label.
shortBody:
  r.closed = eof_;
  r.error = r.timedOut ? "timed out in the body" : "connection closed in the body";
  return r;
}

// A short result does not say why it is short; atEof() tells EOF from a time-out.
std::string Connection::readRaw(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (buf_.size() < n && fill(deadline, nullptr)) {
  }
  std::string out = buf_.substr(0, std::min(n, buf_.size()));
  buf_.erase(0, out.size());
  return out;
}

bool Connection::waitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Clearing each round also drops bytes left from earlier reads and keeps the buffer from
    // growing.
    buf_.clear();
    bool timedOut = false;
    if (!fill(deadline, &timedOut)) return eof_;
  }
}

// Header lines are passed without CRLF and copied unchecked, so a caller's own Host or
// Content-Length comes in addition to the generated one. An empty body gets no Content-Length.
std::string buildRequest(std::string_view method, std::string_view target, int port,
                         const std::vector<std::string>& headers, std::string_view body, bool close) {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  r += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) r += "Connection: close\r\n";
  r += "\r\n";
  r.append(body);
  return r;
}

// The timeout applies to the reply; connecting and sending use their own defaults. If either
// fails, status stays 0 and error holds the reason.
Response roundTrip(int port, std::string_view rawRequest, std::chrono::milliseconds timeout,
                   const ReadOptions& opt) {
  Connection c;
  Response r;
  if (!c.open("127.0.0.1", port)) {
    r.error = c.error();
    return r;
  }
  if (!c.send(rawRequest)) {
    r.error = c.error();
    return r;
  }
  return c.readResponse(timeout, opt);
}

Response get(int port, std::string_view target, const std::vector<std::string>& headers,
             std::chrono::milliseconds timeout) {
  return roundTrip(port, buildRequest("GET", target, port, headers), timeout);
}

}  // namespace vtest::http
