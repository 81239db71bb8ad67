#include "p2p/http/server.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/read.hpp>
#include <charconv>
#include <exception>
#include <future>
#include <limits>

#include "p2p/expect.hpp"
#include "p2p/http/query.hpp"
#include "p2p/log.hpp"

namespace p2p::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using asio::use_awaitable;

namespace {

// All header bytes of one request together.
constexpr std::size_t kHeaderLimit = 1 << 20;
// Beast stores a field's name and value lengths in 16 bits and throws past
// them, from inside the read; such a field is refused before it gets there.
constexpr std::size_t kFieldLimit = 65535 - 2;
// A body nobody reads is dropped after the reply up to this much; a larger one
// closes the connection instead.
constexpr std::uint64_t kBodyDiscardLimit = 256 * 1024;
// Bytes read ahead of the parser while a handler runs (a body, a pipelined
// request): enough to keep seeing the client, bounded so it cannot push.
constexpr std::size_t kAheadLimit = kHeaderLimit + kBodyDiscardLimit;
// The most a connection's read buffer holds: a head at its limit, or what is
// read ahead while a handler runs. Past the head only what the parser must see
// whole before it takes any of it grows the buffer (a chunk's size line and
// extensions, a trailer); one that never ends fills it and the connection
// closes.
constexpr std::size_t kReadBufferLimit = kAheadLimit;
// Chunk framing carries no body data, so the body limit alone does not bound
// a drop: bytes as sent are counted too. Twice the body limit leaves room
// for the framing of small chunks.
constexpr std::uint64_t kDropWireLimit = 2 * kBodyDiscardLimit;
// The whole drop, from the reply to the body's end. A client still sending a
// body this small after so long is not one worth keeping the connection for.
constexpr std::chrono::seconds kDropTimeout{5};

bool bodyAllowed(int status) { return !(status == 204 || status == 304 || (status >= 100 && status < 200)); }

// A request head read into our own Request; a body is counted and dropped.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser() {
    header_limit(kHeaderLimit);
    // The discard limit is ours to apply after the reply: the parser's own
    // limit would refuse the request before it is routed. Not boost::none:
    // Beast 1.74 compares a Content-Length against it as "greater than none",
    // which is always true, and refuses every request that has one.
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }
  Request req;
  bool fieldTooLarge = false;
  std::uint64_t bodyBytes = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    req.method = std::string(method);
    req.target = std::string(target);
    req.version = version == 10 ? 10 : 11;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = bhttp::error::bad_version; }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code& ec) override {
    if (name.size() > kFieldLimit || value.size() > kFieldLimit) {
      fieldTooLarge = true;
      ec = bhttp::error::header_limit;
      return;
    }
    req.headers.insert(name, value);
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    bodyBytes += body.size();
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    bodyBytes += body.size();
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

// Errors that only mean the client went away or the server is closing.
bool quietReadError(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == beast::error::timeout ||
         ec == asio::error::operation_aborted || ec == asio::error::connection_reset || ec == asio::error::eof;
}

// The server's own refusal (400, 431), written before any handler; the
// connection closes after it.
std::string stockReply(int status) {
  const std::string text = std::to_string(status) + " " + std::string(reasonPhrase(status));
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

}  // namespace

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

// One client connection: read a request head, build the Request, run the
// handler while watching the client, finish the reply, drop what is left of
// the body, and go again while the connection may be kept.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server& s, tcp::socket sock)
      : server_(s), stream_(std::move(sock)), buf_(kReadBufferLimit), watchDone_(stream_.get_executor()) {}

  asio::awaitable<void> run();

  // From any thread: ends the current request's waits and cuts the socket.
  void cut() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->cutNow(); });
  }

  beast::tcp_stream& stream() { return stream_; }
  unsigned version = 11;
  bool keepAlive = true;

 private:
  enum class Next { more, close };

  // Everything of a connection runs on its strand (the accept loop makes
  // each socket on one).
  bool onStrand() {
    auto* s = stream_.get_executor().target<asio::strand<asio::io_context::executor_type>>();
    return s && s->running_in_this_thread();
  }
  void cutNow() {
    cut_ = true;
    if (current_) current_->set();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }
  asio::awaitable<Next> serveOne(bool first);
  asio::awaitable<bool> readHead(RequestParser& parser);
  bool buildTarget(Request& req);
  asio::awaitable<Next> dispatch(RequestParser& parser);
  asio::awaitable<Next> dropBody(RequestParser& parser);
  void startWatch(std::shared_ptr<Signal> cancelled);
  asio::awaitable<void> stopWatch();
  asio::awaitable<void> sendRaw(std::string_view text);

  Server& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::shared_ptr<Signal> current_;
  bool cut_ = false;
  bool peerGone_ = false;  // the client's side ended while a handler ran
  // The peer watch: at most one read in flight, on this connection's strand.
  bool watching_ = false;
  bool stopping_ = false;
  asio::steady_timer watchDone_;
};

// While a handler runs the socket is read on: a client that closes its side
// cancels the request, so waits for metadata or bytes end at once; anything it
// sends meanwhile (a body, the next request) is kept for after the reply.
void Connection::startWatch(std::shared_ptr<Signal> cancelled) {
  VX_EXPECT(onStrand(), "the peer watch ran off its connection's strand");
  if (stopping_ || peerGone_ || buf_.size() >= kAheadLimit) return;
  const std::size_t room = std::min<std::size_t>(64 * 1024, kAheadLimit - buf_.size());
  watching_ = true;
  stream_.socket().async_read_some(
      buf_.prepare(room),
      asio::bind_executor(stream_.get_executor(), [self = shared_from_this(), cancelled](boost::system::error_code ec,
                                                                                         std::size_t n) {
        self->watching_ = false;
        self->buf_.commit(n);
        if (ec && ec != asio::error::operation_aborted) {
          self->peerGone_ = true;
          cancelled->set();
        }
        if (self->stopping_ || ec) {
          self->watchDone_.cancel();
          return;
        }
        self->startWatch(cancelled);
      }));
}

asio::awaitable<void> Connection::stopWatch() {
  stopping_ = true;
  if (watching_) {
    boost::system::error_code ec;
    watchDone_.expires_at(asio::steady_timer::time_point::max());
    stream_.socket().cancel(ec);
    while (watching_) co_await watchDone_.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  stopping_ = false;
}

asio::awaitable<void> Connection::sendRaw(std::string_view text) {
  boost::system::error_code ec;
  co_await asio::async_write(stream_, asio::buffer(text.data(), text.size()), asio::redirect_error(use_awaitable, ec));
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
  auto cl = headers.find(bhttp::field::content_length);
  if (cl != headers.end()) {
    std::int64_t v = -1;
    auto s = cl->value();
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    announced_ = ec == std::errc() && end == s.data() + s.size() && v >= 0 ? v : -1;
  }
  // Without a length the end of the body is the end of the connection.
  if (announced_ < 0 && bodyAllowed(status)) conn_.keepAlive = false;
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
  try {
    for (bool first = true;; first = false) {
      if (co_await serveOne(first) == Next::close) break;
    }
  } catch (const std::exception& e) {
    // Nothing one connection does may end the process: it is closed instead.
    logLine(std::string("http: connection closed after an error: ") + e.what());
  }
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.socket().close(ec);
  server_.untrack(shared_from_this());
}

asio::awaitable<Connection::Next> Connection::serveOne(bool first) {
  VX_EXPECT(onStrand(), "a connection ran off its strand");
  if (!first && buf_.size() == 0) {
    // An idle persistent connection may wait as long as it likes, holding no
    // buffer; the header time-out starts with the next request's first byte.
    buf_.shrink_to_fit();
    boost::system::error_code ec;
    co_await stream_.socket().async_wait(tcp::socket::wait_read, asio::redirect_error(use_awaitable, ec));
    if (ec || cut_) co_return Next::close;
  }
  RequestParser parser;
  if (!co_await readHead(parser)) co_return Next::close;
  co_return co_await dispatch(parser);
}

// False when the connection ends here (a stock reply may have been sent).
asio::awaitable<bool> Connection::readHead(RequestParser& parser) {
  boost::system::error_code ec;
  stream_.expires_after(server_.headerTimeout());
  co_await bhttp::async_read_header(stream_, buf_, parser, asio::redirect_error(use_awaitable, ec));
  stream_.expires_never();
  if (!ec) co_return true;
  if (!cut_ && !quietReadError(ec)) co_await sendRaw(stockReply(ec == bhttp::error::header_limit ? 431 : 400));
  co_return false;
}

// Splits the target into path and query; false for a target that names no path.
bool Connection::buildTarget(Request& req) {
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
  return !req.rawPath.empty() && req.rawPath[0] == '/' && percentDecode(req.rawPath, req.path, false);
}

asio::awaitable<Connection::Next> Connection::dispatch(RequestParser& parser) {
  Request& req = parser.req;
  version = req.version;
  keepAlive = parser.keep_alive();

  if (req.method == "OPTIONS" && req.target == "*") {
    std::string ok = version == 10 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
    if (version == 10 && keepAlive) ok += "Connection: keep-alive\r\n";
    if (version != 10 && !keepAlive) ok += "Connection: close\r\n";
    co_await sendRaw(ok + "Content-Length: 0\r\n\r\n");
    co_return keepAlive ? co_await dropBody(parser) : Next::close;
  }
  if (!buildTarget(req)) {
    co_await sendRaw(stockReply(400));
    co_return Next::close;
  }

  // The handler sees the head only; the body, if any, is never waited for.
  Response res(*this, req.method == "HEAD");
  current_ = req.cancelled;
  startWatch(req.cancelled);
  bool failed = false;
  try {
    co_await server_.handler()(res, req);
  } catch (const std::exception& e) {
    boost::system::error_code ec;
    logLine(std::string("http: panic serving ") + stream_.socket().remote_endpoint(ec).address().to_string() + ": " +
            e.what());
    failed = true;
  }
  co_await stopWatch();
  current_.reset();
  // A handler that threw must not take the process down with it.
  if (failed) {
    if (!res.headerSent()) {
      res.headers.clear();
      co_await res.error(500, "Internal Server Error");
    } else {
      res.abort();
    }
  }
  if (!res.headerSent()) {
    if (bodyAllowed(res.status) && res.headers.find(bhttp::field::content_length) == res.headers.end())
      res.headers.set(bhttp::field::content_length, "0");
    co_await res.writeHeader();
  }
  bool shortBody = !res.head_ && res.announced_ >= 0 && res.sent_ < res.announced_;
  if (res.failed_ || res.aborted_ || shortBody || !keepAlive || cut_ || peerGone_ || req.cancelled->isSet())
    co_return Next::close;
  co_return co_await dropBody(parser);
}

// What is left of a request's body after its reply: read and dropped up to a
// small bound so the connection can carry the next request.
asio::awaitable<Connection::Next> Connection::dropBody(RequestParser& parser) {
  if (parser.is_done()) co_return Next::more;
  // The client waits for a go-ahead that never came; it may not send the body.
  if (beast::iequals(parser.req.header("Expect"), "100-continue")) co_return Next::close;
  // One deadline for the whole drop, not one per read: a body that trickles
  // in is cut like a head that does.
  stream_.expires_after(kDropTimeout);
  std::uint64_t wireBytes = 0;  // what the parser took, framing and all
  Next next = Next::more;
  while (!parser.is_done()) {
    if (parser.bodyBytes > kBodyDiscardLimit || wireBytes > kDropWireLimit || cut_) {
      next = Next::close;
      break;
    }
    boost::system::error_code ec;
    wireBytes += co_await bhttp::async_read_some(stream_, buf_, parser, asio::redirect_error(use_awaitable, ec));
    // A malformed body after a reply already sent, a full buffer or the time
    // up: nothing more to say.
    if (ec) {
      next = Next::close;
      break;
    }
  }
  stream_.expires_never();
  if (parser.bodyBytes > kBodyDiscardLimit || wireBytes > kDropWireLimit) next = Next::close;
  co_return next;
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
  asio::co_spawn(acceptor_.get_executor(), acceptLoop(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      logLine(std::string("http: accept loop ended: ") + ex.what());
    } catch (...) {
      logLine("http: accept loop ended");
    }
  });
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
    // run() catches what its own code throws; this is the last line of defence.
    asio::co_spawn(conn->stream().get_executor(), [conn]() { return conn->run(); }, [](std::exception_ptr e) {
      if (e) logLine("http: a connection ended with an uncaught error");
    });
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
