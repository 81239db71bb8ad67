/*
 * Serves one file of a torrent over HTTP. A request is refused at once when storage is full;
 * otherwise its torrent is added, a file picked and a reader opened on the blocking pool, and the
 * preconditions, content type and Range header decide the reply. Bodies come from one reader with
 * a single position, so each path must leave it at the right offset before copying. Once the
 * header is out, a failure can only cut the reply short.
 */
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "p2p/engine_internal.hpp"
#include "p2p/http/media_type.hpp"
#include "p2p/http/multipart.hpp"
#include "p2p/http/path.hpp"
#include "p2p/http/preconditions.hpp"
#include "p2p/http/query.hpp"
#include "p2p/http/range.hpp"
#include "p2p/parse.hpp"
#include "p2p/pick_file.hpp"
#include "p2p/reader_io.hpp"

namespace p2p {

namespace {

constexpr std::int64_t kReadahead = 16 * 1024 * 1024;

// Copies length bytes from the reader's position to the reply, the next read
// under way while the previous chunk is being sent. False when the copy ended
// early (a failed read or a gone client).
asio::awaitable<bool> copyBody(http::Response& w, FileReader& rd, std::int64_t length) {
  auto ex = co_await asio::this_coro::executor;
  if (length <= 0) co_return true;
  // Each request is capped by the chunk size and by what is left: 600 KiB, when reads come back
  // full, goes as 256, 256 and 88 KiB.
  auto cur = startRead(rd, ex, static_cast<std::size_t>(std::min<std::int64_t>(length, kChunk)));
  std::shared_ptr<PendingRead> spare;
  std::int64_t left = length;
  while (left > 0) {
    co_await finish(*cur);
    // Zero bytes means the reader's end, and here some of the promised length is still owed, so it
    // counts as a failure.
    if (cur->err || cur->n == 0) co_return false;
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(cur->n, left));
    left -= static_cast<std::int64_t>(n);
    std::shared_ptr<PendingRead> next;
    if (left > 0) {
      // The reader takes one read at a time, so this starts only after finish has seen the
      // previous one done. It needs another buffer because cur's is about to be written out; spare
      // hands back the one sent a round earlier, so two buffers alternate through the whole copy.
      next = startRead(rd, ex, static_cast<std::size_t>(std::min<std::int64_t>(left, kChunk)), spare);
      spare.reset();
    }
    bool ok = co_await w.write(cur->buf.data(), n);
    if (!ok) {
      // The read under way may be waiting for peers; this ends it. Its callback shares ownership
      // of the buffer, so returning now is fine.
      if (next) rd.cancel();
      co_return false;
    }
    spare = std::move(cur);
    cur = std::move(next);
  }
  co_return true;
}

// Up to n bytes from the start, for sniffing; stops at the end or a failure.
asio::awaitable<std::string> readHead(FileReader& rd, std::size_t n) {
  auto ex = co_await asio::this_coro::executor;
  std::string out;
  while (out.size() < n) {
    auto p = startRead(rd, ex, n - out.size());
    co_await finish(*p);
    if (p->err || p->n == 0) break;
    out.append(p->buf.data(), p->n);
    if (p->eof) break;
  }
  co_return out;
}

}  // namespace

OpenedFile openPickedFile(const TorrentHandlePtr& t, std::int64_t idx) {
  OpenedFile o;
  o.files = t->files();
  // Without a file list or a match, file stays empty and no reader is opened, so callers must
  // check file before reader.
  if (!o.files) return o;
  o.file = pickFile(*o.files, idx);
  if (!o.file) return o;
  for (auto& f : *o.files) {
    // A skip that fails (the torrent was just dropped) costs only bandwidth.
    if (f.index != o.file->index) (void)t->skip(f);
  }
  o.reader = t->openReader(o.file->offset, o.file->length);
  return o;
}

asio::awaitable<void> Engine::stream(http::Response& w, http::Request& r) {
  if (isFull()) {
    co_await w.error(507, "this device is almost out of storage");
    co_return;
  }
  auto added = co_await add(r);
  if (added.err) {
    co_await w.error(504, added.err.message());
    co_return;
  }
  TorrentHandlePtr t = added.value;
  std::int64_t idx = parseIndex(http::parseQuery(r.rawQuery).get("idx"));

  auto open = [t, idx] { return openPickedFile(t, idx); };
  auto opened = co_await runBlocking(priv->blocking, open);
  if (!opened.file) {
    co_await w.error(404, "no file");
    co_return;
  }
  if (opened.reader.err) {
    co_await w.error(504, opened.reader.err.message());
    co_return;
  }
  std::shared_ptr<FileReader> rd(std::move(opened.reader.value));
  // A client that goes away ends a read that waits for bytes.
  auto cancelId = r.cancelled->subscribe([rd] { rd->cancel(); });
  // Cleans up on every way out of stream from here on. The id is 0 when the client had already
  // gone and the callback ran inline; unsubscribe ignores that value.
  struct Closer {
    std::shared_ptr<FileReader> rd;
    std::shared_ptr<Signal> cancelled;
    std::uint64_t id;
    ~Closer() {
      cancelled->unsubscribe(id);
      rd->close();
    }
  } closer{rd, r.cancelled, cancelId};
  rd->setResponsive();
  rd->setReadahead(kReadahead);
  w.headers.set("Cache-Control", "no-store");
  co_await serveFile(w, r, *rd, *opened.file);
}

// Removed before a 416: such a reply describes no representation.
static void clearForRefusal(http::Response& w) {
  w.headers.erase("Cache-Control");
  w.headers.erase("Content-Encoding");
  w.headers.erase("ETag");
  w.headers.erase("Last-Modified");
}

asio::awaitable<void> Engine::serveFile(http::Response& w, http::Request& r, FileReader& rd,
                                        const TorrentFile& f) {
  const bool getOrHead = r.method == "GET" || r.method == "HEAD";
  const auto pre = http::checkPreconditions(r.header("If-Match"), r.header("If-None-Match"), getOrHead);
  if (pre == http::Precondition::failed) {
    w.status = 412;
    co_return;
  }
  if (pre == http::Precondition::notModified) {
    w.headers.erase("Content-Type");
    w.headers.erase("Content-Length");
    w.headers.erase("Content-Encoding");
    w.status = 304;
    co_return;
  }

  std::string ctype = http::typeByExtension(http::extensionOf(http::baseName(f.path)));
  if (ctype.empty()) {
    std::string head = co_await readHead(rd, 512);
    ctype = http::sniffContentType(head);
    // Sniffing moved the position by up to 512 bytes, and a whole-file reply copies from wherever
    // the reader stands: without the rewind it would lose its start.
    if (rd.seek(0, Whence::start).err) {
      co_await w.error(500, "seeker can't seek");
      co_return;
    }
  }
  w.headers.set("Content-Type", ctype);
  // A torrent's page opened in a tab must not run as the engine, where its
  // URL holds the token: sandboxed, its scripts do not run at all.
  if (http::canRunScript(ctype)) w.headers.set("Content-Security-Policy", "sandbox");

  const std::int64_t size = f.length;
  std::string rangeHeader = r.header("Range");
  // Must come before the Range is parsed: an empty header makes this a request for the whole file,
  // not a refusal.
  if (http::ifRangeDropsRange(r.header("If-Range"), getOrHead)) rangeHeader.clear();
  const auto rr = http::parseRange(rangeHeader, size);
  if (rr.kind == http::RangeResult::invalid) {
    clearForRefusal(w);
    co_await w.error(416, "invalid range");
    co_return;
  }
  if (rr.kind == http::RangeResult::noOverlap) {
    clearForRefusal(w);
    w.headers.set("Content-Range", "bytes */" + std::to_string(size));
    co_await w.error(416, "invalid range: failed to overlap");
    co_return;
  }

  w.headers.set("Accept-Ranges", "bytes");
  const bool head = r.method == "HEAD";
  // Stays true for HEAD, which sends its header without a body and so must not reach the abort
  // below.
  bool ok = true;
  if (rr.kind == http::RangeResult::whole) {
    w.status = 200;
    w.headers.set("Content-Length", std::to_string(size));
    if (!co_await w.writeHeader()) co_return;
    if (!head) ok = co_await copyBody(w, rd, size);
  } else if (rr.ranges.size() == 1) {
    const auto br = rr.ranges.front();
    w.status = 206;
    w.headers.set("Content-Range", br.contentRange(size));
    w.headers.set("Content-Length", std::to_string(br.length));
    if (!co_await w.writeHeader()) co_return;
    if (!head) {
      ok = !rd.seek(br.start, Whence::start).err;
      if (ok) ok = co_await copyBody(w, rd, br.length);
    }
  } else {
    http::MultipartLayout mp(http::randomBoundary(), ctype, size, rr.ranges);
    w.status = 206;
    w.headers.set("Content-Type", mp.contentType());
    w.headers.set("Content-Length", std::to_string(mp.contentLength()));
    if (!co_await w.writeHeader()) co_return;
    for (std::size_t i = 0; !head && ok && i < mp.ranges().size(); ++i) {
      std::string ph = mp.partHeader(i);
      ok = co_await w.write(ph.data(), ph.size());
      // Ranges need not follow one another in the file, so each part seeks before it copies.
      if (ok) ok = !rd.seek(mp.ranges()[i].start, Whence::start).err;
      if (ok) ok = co_await copyBody(w, rd, mp.ranges()[i].length);
    }
    if (!head && ok) {
      std::string tail = mp.closing();
      ok = co_await w.write(tail.data(), tail.size());
    }
  }
  // The status and Content-Length have already been sent, so a short body can no longer become an
  // error reply.
  if (!ok) w.abort();
}

}  // namespace p2p
