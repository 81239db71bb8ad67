#pragma once
// A small blocking HTTP/1.1 client over a raw socket, for tests that must
// control the exact bytes sent and see exactly what came back (short bodies,
// cut connections, malformed requests). Every wait has a time-out.
#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vtest::http {

using namespace std::chrono_literals;

struct Response {
  int status = 0;             // 0 when no status line arrived
  std::string version;        // "HTTP/1.1"
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
  std::string body;           // decoded when chunked
  bool headComplete = false;  // status line and headers read
  bool complete = false;      // the whole body as announced (or to EOF when unannounced)
  bool closed = false;        // the server closed the connection while or after reading
  bool timedOut = false;
  std::string error;          // what went wrong, for test messages

  // First value of a header, name compared without case.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> headerAll(std::string_view name) const;
};

struct ReadOptions {
  bool headRequest = false;  // the reply to HEAD has no body whatever its headers say
  std::size_t maxBody = std::numeric_limits<std::size_t>::max();  // stop reading after this many body bytes
};

class Connection {
 public:
  Connection() = default;
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  ~Connection();

  // Connects to host:port (numeric IPv4 or IPv6). False with error() set on failure.
  bool open(const std::string& host, int port, std::chrono::milliseconds timeout = 5s);
  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& error() const { return error_; }

  bool send(std::string_view bytes, std::chrono::milliseconds timeout = 5s);
  void shutdownWrite();
  Response readResponse(std::chrono::milliseconds timeout = 10s, const ReadOptions& opt = {});
  // Up to n more raw bytes (after any response read so far); fewer at EOF or time-out.
  std::string readRaw(std::size_t n, std::chrono::milliseconds timeout);
  // True when the peer closes the connection (EOF or reset) within timeout;
  // data that arrives meanwhile is read and discarded.
  bool waitClosed(std::chrono::milliseconds timeout);
  // The peer has closed its side (seen by an earlier read).
  bool atEof() const { return eof_; }
  void close();

 private:
  int fd_ = -1;
  std::string buf_;  // received, not yet consumed
  bool eof_ = false;
  std::string error_;

  // Reads more into buf_; false on EOF, error or deadline (timedOut set then).
  bool fill(std::chrono::steady_clock::time_point deadline, bool* timedOut);
};

// "GET <target> HTTP/1.1" with Host and the extra header lines ("Name: value").
std::string buildRequest(std::string_view method, std::string_view target, int port,
                         const std::vector<std::string>& headers = {}, std::string_view body = {},
                         bool close = true);

// One request on a fresh connection to 127.0.0.1:port.
Response roundTrip(int port, std::string_view rawRequest, std::chrono::milliseconds timeout = 10s,
                   const ReadOptions& opt = {});
Response get(int port, std::string_view target, const std::vector<std::string>& headers = {},
             std::chrono::milliseconds timeout = 10s);

}  // namespace vtest::http
