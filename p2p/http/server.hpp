#pragma once
// The engine's HTTP/1.0 and 1.1 server on Boost.Beast: one coroutine per
// connection, a header read time-out, a per-request cancellation signal (the
// client went away or the server closed) and a close that cuts every
// connection at once.
#include <utility>  // boost 1.74 awaitable.hpp uses std::exchange without it
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "p2p/error.hpp"
#include "p2p/signal.hpp"

namespace p2p::http {

namespace asio = boost::asio;

class Connection;

struct Request {
  std::string method;    // as received, case kept
  std::string target;    // the raw request target
  std::string path;      // percent-decoded path of the target
  std::string rawPath;   // the path as sent
  std::string rawQuery;  // text after "?", without it
  unsigned version = 11;
  boost::beast::http::fields headers;
  // Set once when the client has gone away or the server is closing.
  std::shared_ptr<Signal> cancelled = std::make_shared<Signal>();

  // First value of a header, "" when absent.
  std::string header(std::string_view name) const;
};

class Response {
 public:
  int status = 200;
  boost::beast::http::fields headers;

  // Sends the status line and headers once; later calls do nothing. False when
  // the connection failed.
  asio::awaitable<bool> writeHeader();
  // Sends body bytes (nothing for HEAD). False when the connection failed.
  asio::awaitable<bool> write(const char* data, std::size_t n);
  bool headerSent() const { return headerSent_; }
  // The reply ends short of what its header announced: the connection is
  // closed after it instead of being reused.
  void abort() { aborted_ = true; }

  // The plain-text error reply.
  asio::awaitable<void> error(int status, std::string_view message);

 private:
  friend class Connection;
  explicit Response(Connection& c, bool head) : conn_(c), head_(head) {}
  Connection& conn_;
  bool head_;
  bool headerSent_ = false;
  bool aborted_ = false;
  bool failed_ = false;
  std::int64_t announced_ = -1;  // Content-Length sent, -1 none
  std::int64_t sent_ = 0;
};

using Handler = std::function<asio::awaitable<void>(Response&, Request&)>;

class Server {
 public:
  Server(asio::io_context& ioc, Handler handler, std::chrono::milliseconds headerTimeout);
  ~Server();
  // Binds addr:port; returns the error text on failure.
  Error listen(const std::string& addr, unsigned short port);
  asio::ip::tcp::endpoint localEndpoint() const;
  // Starts accepting on the io_context's threads.
  void serve();
  // Closes the listener and every open connection at once.
  void close();

  // internal
  void track(const std::shared_ptr<Connection>& c);
  void untrack(const std::shared_ptr<Connection>& c);
  bool closing() const;
  const Handler& handler() const { return handler_; }
  std::chrono::milliseconds headerTimeout() const { return headerTimeout_; }

 private:
  asio::awaitable<void> acceptLoop();
  asio::io_context& ioc_;
  Handler handler_;
  std::chrono::milliseconds headerTimeout_;
  asio::ip::tcp::acceptor acceptor_;
  mutable std::mutex mu_;
  bool closing_ = false;
  std::set<std::shared_ptr<Connection>> conns_;
};

// Standard reason phrase of a status code.
std::string_view reasonPhrase(int status);

}  // namespace p2p::http
