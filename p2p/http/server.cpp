#include "p2p/http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <future>
#include <sys/socket.h>

#include "p2p/http/query.hpp"
#include "p2p/log.hpp"

namespace p2p::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using asio::use_awaitable;

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 412: return "Precondition Failed";
    case 416: return "Requested Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    default: return bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  }
}

std::string Request::header(std::string_view name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return {};
  return std::string(it->value());
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& s, tcp::socket sock) : server_(s), stream_(std::move(sock)) {}

  asio::awaitable<void> run();

  // From any thread: ends the current request's waits and cuts the socket.
  void cut() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->cutNow();
    });
  }

  beast::tcp_stream& stream() { return stream_; }
  unsigned version = 11;
  bool keepAlive = true;

 private:
  void cutNow() {
    cut_ = true;
    if (current_) current_->set();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }
  void watchPeer(std::shared_ptr<Signal> cancelled);
  asio::awaitable<void> sendRaw(std::string_view text);

  Server& server_;
  beast::tcp_stream stream_;
  std::shared_ptr<Signal> current_;
  bool cut_ = false;
  bool watching_ = false;
};

// While a handler runs, a client that closes its side of the connection
// cancels the request, so that waits for metadata or bytes end at once.
void Connection::watchPeer(std::shared_ptr<Signal> cancelled) {
  watching_ = true;
  stream_.socket().async_wait(
      tcp::socket::wait_read,
      asio::bind_executor(stream_.get_executor(), [self = shared_from_this(), cancelled](boost::system::error_code ec) {
        self->watching_ = false;
        if (ec == asio::error::operation_aborted) return;
        if (!ec) {
          char c;
          ssize_t n = ::recv(self->stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n > 0) return;  // a pipelined request or body bytes: the client is still there
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        }
        cancelled->set();
      }));
}

asio::awaitable<void> Connection::sendRaw(std::string_view text) {
  boost::system::error_code ec;
  co_await asio::async_write(stream_, asio::buffer(text.data(), text.size()),
                             asio::redirect_error(use_awaitable, ec));
}

asio::awaitable<bool> Response::writeHeader() {
  if (headerSent_) co_return !failed_;
  headerSent_ = true;
  std::string h;
  h.reserve(512);
  h += conn_.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  h += std::to_string(status);
  h += ' ';
  h += reasonPhrase(status);
  h += "\r\n";
  bool bodyAllowed = !(status == 204 || status == 304 || (status >= 100 && status < 200));
  auto cl = headers.find(bhttp::field::content_length);
  if (cl != headers.end()) {
    try {
      announced_ = std::stoll(std::string(cl->value()));
    } catch (...) {
      announced_ = -1;
    }
  }
  // Without a length the end of the body is the end of the connection.
  if (announced_ < 0 && bodyAllowed) conn_.keepAlive = false;
  headers.erase(bhttp::field::connection);
  if (conn_.version == 10 && conn_.keepAlive) headers.set(bhttp::field::connection, "keep-alive");
  if (conn_.version != 10 && !conn_.keepAlive) headers.set(bhttp::field::connection, "close");
  for (auto& f : headers) {
    h += f.name_string();
    h += ": ";
    h += f.value();
    h += "\r\n";
  }
  h += "\r\n";
  boost::system::error_code ec;
  co_await asio::async_write(conn_.stream(), asio::buffer(h), asio::redirect_error(use_awaitable, ec));
  if (ec) failed_ = true;
  co_return !failed_;
}

asio::awaitable<bool> Response::write(const char* data, std::size_t n) {
  if (!co_await writeHeader()) co_return false;
  if (head_ || n == 0) co_return true;
  boost::system::error_code ec;
  co_await asio::async_write(conn_.stream(), asio::buffer(data, n), asio::redirect_error(use_awaitable, ec));
  if (ec) {
    failed_ = true;
    co_return false;
  }
  sent_ += static_cast<std::int64_t>(n);
  co_return true;
}

asio::awaitable<void> Response::error(int st, std::string_view message) {
  status = st;
  headers.erase(bhttp::field::content_length);
  headers.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  headers.set("X-Content-Type-Options", "nosniff");
  std::string body(message);
  body += '\n';
  headers.set(bhttp::field::content_length, std::to_string(body.size()));
  co_await write(body.data(), body.size());
}

asio::awaitable<void> Connection::run() {
  beast::flat_buffer buf;
  bool first = true;
  for (;;) {
    boost::system::error_code ec;
    if (!first && buf.size() == 0) {
      // An idle persistent connection may wait as long as it likes; the
      // header time-out starts with the next request's first byte.
      co_await stream_.socket().async_wait(tcp::socket::wait_read, asio::redirect_error(use_awaitable, ec));
      if (ec || cut_) break;
    }
    first = false;
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(1 << 20);
    parser.body_limit(boost::none);
    stream_.expires_after(server_.headerTimeout());
    co_await bhttp::async_read_header(stream_, buf, parser, asio::redirect_error(use_awaitable, ec));
    stream_.expires_never();
    if (ec) {
      if (!cut_ && ec != bhttp::error::end_of_stream && ec != beast::error::timeout &&
          ec != asio::error::operation_aborted && ec != asio::error::connection_reset && ec != asio::error::eof) {
        std::string_view reply =
            ec == bhttp::error::header_limit
                ? "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large"
                : "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
        co_await sendRaw(reply);
      }
      break;
    }
    auto& msg = parser.get();
    version = msg.version() == 10 ? 10 : 11;
    keepAlive = msg.keep_alive();

    // Requests to these routes carry no body; one that does is read and
    // dropped so the connection can carry the next request.
    while (!parser.is_done()) {
      char scratch[16384];
      msg.body().data = scratch;
      msg.body().size = sizeof scratch;
      co_await bhttp::async_read(stream_, buf, parser, asio::redirect_error(use_awaitable, ec));
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) break;
    }
    if (ec && !cut_ && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
        ec != asio::error::operation_aborted && ec != asio::error::connection_reset && ec != asio::error::eof) {
      co_await sendRaw("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request");
    }
    if (ec || cut_) break;

    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.version = version;
    for (auto& f : msg) req.headers.insert(f.name_string(), f.value());

    if (req.method == "OPTIONS" && req.target == "*") {
      co_await sendRaw(version == 10 ? (keepAlive ? "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n"
                                                  : "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n")
                                     : (keepAlive ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                                                  : "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"));
      if (!keepAlive) break;
      continue;
    }

    std::string_view t = req.target;
    // Absolute form: keep the path and query of the URL.
    if (t.starts_with("http://") || t.starts_with("https://")) {
      auto s = t.find("//") + 2;
      auto p = t.find_first_of("/?", s);
      t = p == std::string_view::npos ? std::string_view("/") : t.substr(p);
    }
    auto q = t.find('?');
    req.rawPath = std::string(t.substr(0, q));
    if (q != std::string_view::npos) req.rawQuery = std::string(t.substr(q + 1));
    if (req.rawPath.empty() || req.rawPath[0] != '/' || !percentDecode(req.rawPath, req.path, false)) {
      co_await sendRaw("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request");
      break;
    }

    Response res(*this, req.method == "HEAD");
    current_ = req.cancelled;
    if (buf.size() == 0) watchPeer(req.cancelled);
    bool failed = false;
    try {
      co_await server_.handler()(res, req);
    } catch (const std::exception& e) {
      logLine(std::string("http: panic serving ") + stream_.socket().remote_endpoint(ec).address().to_string() + ": " + e.what());
      failed = true;
    }
    // A handler that threw must not take the process down with it.
    if (failed) {
      if (!res.headerSent()) {
        res.headers.clear();
        co_await res.error(500, "Internal Server Error");
      } else {
        res.abort();
      }
    }
    if (watching_) {
      boost::system::error_code ignored;
      stream_.socket().cancel(ignored);
    }
    current_.reset();
    if (!res.headerSent()) {
      bool bodyAllowed = !(res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200));
      if (bodyAllowed && res.headers.find(bhttp::field::content_length) == res.headers.end())
        res.headers.set(bhttp::field::content_length, "0");
      co_await res.writeHeader();
    }
    bool shortBody = !res.head_ && res.announced_ >= 0 && res.sent_ < res.announced_;
    if (res.failed_ || res.aborted_ || shortBody || !keepAlive || cut_ || req.cancelled->isSet()) break;
  }
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
  server_.untrack(shared_from_this());
}

Server::Server(asio::io_context& ioc, Handler handler, std::chrono::milliseconds headerTimeout)
    : ioc_(ioc), handler_(std::move(handler)), headerTimeout_(headerTimeout), acceptor_(asio::make_strand(ioc)) {}

Server::~Server() = default;

Error Server::listen(const std::string& addr, unsigned short port) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(addr, ec);
  if (ec) return Error(ec.message());
  tcp::endpoint ep(a, port);
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return Error("listen tcp " + addr + ":" + std::to_string(port) + ": " + ec.message());
  }
  return {};
}

tcp::endpoint Server::localEndpoint() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

void Server::serve() {
  asio::co_spawn(acceptor_.get_executor(), acceptLoop(), asio::detached);
}

asio::awaitable<void> Server::acceptLoop() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock(asio::make_strand(ioc_));
    co_await acceptor_.async_accept(sock, asio::redirect_error(use_awaitable, ec));
    if (closing()) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) break;
      logLine("http: Accept error: " + ec.message());
      // Out of descriptors and the like: back off a little instead of spinning.
      asio::steady_timer t(acceptor_.get_executor(), std::chrono::milliseconds(50));
      co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_shared<Connection>(*this, std::move(sock));
    track(conn);
    asio::co_spawn(conn->stream().get_executor(), [conn]() { return conn->run(); }, asio::detached);
  }
}

void Server::track(const std::shared_ptr<Connection>& c) {
  std::lock_guard lk(mu_);
  if (closing_) {
    c->cut();
    return;
  }
  conns_.insert(c);
}

void Server::untrack(const std::shared_ptr<Connection>& c) {
  std::lock_guard lk(mu_);
  conns_.erase(c);
}

bool Server::closing() const {
  std::lock_guard lk(mu_);
  return closing_;
}

void Server::close() {
  std::set<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lk(mu_);
    if (closing_) return;
    closing_ = true;
    conns.swap(conns_);
  }
  auto closed = std::make_shared<std::promise<void>>();
  auto fut = closed->get_future();
  asio::post(acceptor_.get_executor(), [this, closed] {
    boost::system::error_code ec;
    acceptor_.close(ec);
    closed->set_value();
  });
  // The io threads are running while the engine lives; a bounded wait keeps a
  // stopped context from hanging the close.
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    logLine("http: listener close timed out");
  }
  for (auto& c : conns) c->cut();
}

}  // namespace p2p::http
