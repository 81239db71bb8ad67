// The media routes: /probe tells what a file holds and how it plays in the
// client that asks; /hls/... serves it as HLS, cut at the file's keyframes and
// remuxed (or its audio transcoded) by the media worker, one process per
// request.
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "p2p/engine_internal.hpp"
#include "p2p/hex.hpp"
#include "p2p/http/query.hpp"
#include "p2p/log.hpp"
#include "p2p/media/plan.hpp"
#include "p2p/media/worker.hpp"
#include "p2p/parse.hpp"

// g++ 12 takes the coroutine frame's own operator delete, inlined at the end
// of a coroutine that awaits another, for a mismatch with global new.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace p2p {

namespace {

constexpr std::size_t kInfoCacheSize = 16;
std::atomic<int> videoTranscodes{0};
constexpr std::int64_t kProbeReadahead = 2 * 1024 * 1024;
constexpr std::int64_t kSegmentReadaheadMin = 2 * 1024 * 1024;
constexpr std::int64_t kSegmentReadaheadMax = 64 * 1024 * 1024;
constexpr std::size_t kPrefetches = 4;
constexpr std::chrono::seconds kPrefetchFor{30};

std::string escapeValue(std::string_view v) { return http::percentEncode(v, "-._~"); }

// What the media caches and prefetches know a file by.
std::string fileKey(const InfoHash& ih, int index) { return ih.hex() + "/" + std::to_string(index); }

std::shared_ptr<const media::Info> cachedInfo(Engine::Private& pv, const std::string& key) {
  std::lock_guard lk(pv.mediaMu);
  for (auto& [k, v] : pv.mediaInfo)
    if (k == key) return v;
  return nullptr;
}

// The query every playlist URI carries, rebuilt from what was understood of
// the request's: nothing the client sent reaches a playlist unescaped.
std::string carriedQuery(const http::Query& q, const InfoHash& ih, std::string_view caps) {
  std::string out = "ih=" + ih.hex();
  for (const auto& tr : q.all("tr")) out += "&tr=" + escapeValue(tr);
  std::string idx = q.get("idx");
  if (!idx.empty()) out += "&idx=" + std::to_string(parseIndex(idx));
  if (!caps.empty()) out += "&caps=" + escapeValue(caps);
  std::string lang = q.get("lang");
  if (!lang.empty()) out += "&lang=" + escapeValue(lang);
  return out;
}

std::string capsText(const media::Caps& caps) {
  std::string out;
  for (const auto& c : caps) out += (out.empty() ? "" : ",") + c;
  return out;
}

bool parseInt(std::string_view s, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
  if (s.empty() || s.size() > 12) return false;
  bool neg = s[0] == '-';
  if (neg) s.remove_prefix(1);
  if (s.empty()) return false;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = neg ? -v : v;
  return out >= lo && out <= hi;
}

}  // namespace

void endPrefetches(Engine::Private& pv, std::string_view key, bool all) {
  std::vector<std::unique_ptr<Engine::Private::Prefetch>> ending;
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lk(pv.mediaMu);
    for (auto it = pv.prefetches.begin(); it != pv.prefetches.end();) {
      if (all || (*it)->key == key || now - (*it)->since > kPrefetchFor) {
        ending.push_back(std::move(*it));
        it = pv.prefetches.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Closed outside the lock: a close waits for a callback that may be running.
  ending.clear();
}

namespace {

// A player that has just probed a file asks for its first segments next,
// after setting itself up and loading playlists and init segments (a few
// hundred milliseconds in a browser): their bytes are fetched meanwhile.
// rd: a reader over the file, opened beside the probe's.
void prefetchFirstSegments(Engine::Private& pv, std::shared_ptr<FileReader> rd, const TorrentFile& file,
                           const media::Info& info, const std::string& key) {
  auto p = std::make_unique<Engine::Private::Prefetch>();
  p->key = key;
  p->since = std::chrono::steady_clock::now();
  p->rd = std::move(rd);
  auto segs = info.indexed ? media::cutSegments(info) : std::vector<media::Segment>{};
  if (segs.empty() || segs[0].pos < 0 || segs[0].pos >= file.length) return;
  const std::int64_t from = segs[0].pos;
  const std::int64_t to = segs.size() > 2 && segs[2].pos > from ? segs[2].pos : file.length;
  p->rd->setResponsive();
  p->rd->setReadahead(to - from);
  if (p->rd->seek(from, Whence::start).err) return;
  // Its read places the window; nobody waits for it.
  p->rd->asyncRead(&p->byte, 1, [](Error, std::size_t, bool) {});
  endPrefetches(pv, key);
  std::unique_ptr<Engine::Private::Prefetch> oldest;
  {
    std::lock_guard lk(pv.mediaMu);
    pv.prefetches.push_front(std::move(p));
    if (pv.prefetches.size() > kPrefetches) {
      oldest = std::move(pv.prefetches.back());
      pv.prefetches.pop_back();
    }
  }
}

}  // namespace

// Everything a media request needs before it can be answered: the torrent,
// its file and a reader over it, and what the worker found in the file. Sends
// the error reply itself and returns false when something is missing.
struct MediaSession {
  TorrentHandlePtr t;
  TorrentFile file;
  std::shared_ptr<const std::vector<TorrentFile>> files;
  std::shared_ptr<FileReader> rd;
  std::shared_ptr<const media::Info> info;
  InfoHash ih;
  std::uint64_t cancelId = 0;
  std::shared_ptr<Signal> cancelled;
  ~MediaSession() {
    if (cancelled) cancelled->unsubscribe(cancelId);
    if (rd) rd->close();
  }
};

asio::awaitable<bool> mediaBusy(http::Response& w, int limit) {
  if (media::workersRunning() < limit) co_return false;
  // The client learns at once, and when to ask again; it is never queued.
  w.headers.set("Retry-After", "1");
  co_await w.error(503, "too many media jobs at once; try again");
  co_return true;
}

asio::awaitable<bool> openMedia(Engine& e, Engine::Private& pv, http::Response& w, http::Request& r,
                                       MediaSession& s) {
  if (pv.mediaWorker.empty()) {
    co_await w.error(501, "the media worker is not installed");
    co_return false;
  }
  if (e.isFull()) {
    co_await w.error(507, "this device is almost out of storage");
    co_return false;
  }
  // A worker loads its libraries while the torrent's metadata comes; the
  // pool fills up once it is taken and done, so the player's page is not
  // slowed at its start by libraries loading for requests still to come.
  pv.mediaPool->warmUp(1);
  auto added = co_await e.add(r);
  if (added.err) {
    co_await w.error(504, added.err.message());
    co_return false;
  }
  s.t = added.value;
  s.ih = s.t->infoHash();
  std::int64_t idx = parseIndex(http::parseQuery(r.rawQuery).get("idx"));
  // What the file holds, when it was probed before; a file not probed yet
  // gets a second reader in the same trip to the pool, for its first segments
  // once the probe has told where they are.
  struct Opened {
    OpenedFile picked;
    std::shared_ptr<const media::Info> info;
    std::shared_ptr<FileReader> spare;
  };
  auto open = [t = s.t, idx, &pv, ih = s.ih] {
    Opened o{openPickedFile(t, idx), nullptr, nullptr};
    if (!o.picked.file || o.picked.reader.err) return o;
    o.info = cachedInfo(pv, fileKey(ih, o.picked.file->index));
    if (o.info) return o;
    auto r = t->openReader(o.picked.file->offset, o.picked.file->length);
    if (!r.err)
      o.spare = std::shared_ptr<FileReader>(r.value.release(), [](FileReader* p) {
        p->close();
        delete p;
      });
    return o;
  };
  auto both = co_await runBlocking(pv.blocking, open);
  auto& opened = both.picked;
  if (!opened.file) {
    co_await w.error(404, "no file");
    co_return false;
  }
  if (opened.reader.err) {
    co_await w.error(504, opened.reader.err.message());
    co_return false;
  }
  s.file = *opened.file;
  s.files = opened.files;
  s.rd = std::shared_ptr<FileReader>(std::move(opened.reader.value));
  s.rd->setResponsive();
  s.cancelled = r.cancelled;
  s.cancelId = r.cancelled->subscribe([rd = s.rd] { rd->cancel(); });

  const std::string key = fileKey(s.ih, s.file.index);
  s.info = std::move(both.info);
  if (s.info) co_return true;
  if (co_await mediaBusy(w, pv.mediaJobs)) co_return false;
  // The head, and an index at the end (Matroska's Cues, an MP4's moov), are
  // what the probe reads, in the order the demuxer asks for them.
  s.rd->setReadahead(kProbeReadahead);
  media::WorkerJob job{pv.mediaWorker, {"probe", std::to_string(s.file.length)}, 16 * 1024 * 1024,
                       std::chrono::seconds(60), pv.mediaPool.get()};
  auto res = co_await media::runWorker(job, *s.rd, s.file.length, r.cancelled);
  if (!res.ok()) {
    if (res.cancelled) co_return false;
    std::string why = "cannot read this file as media: " + res.failure();
    logLine("media: probe of " + key + ": " + res.failure() + " (" + std::to_string(res.bytesServed) + " bytes read)");
    co_await w.error(res.timedOut ? 504 : 422, why);
    co_return false;
  }
  auto info = media::parseProbe(res.out);
  if (!info) {
    std::string why = "cannot read this file as media: the worker's answer was not understood";
    co_await w.error(422, why);
    co_return false;
  }
  s.info = std::make_shared<const media::Info>(std::move(*info));
  {
    std::lock_guard lk(pv.mediaMu);
    pv.mediaInfo.emplace_front(key, s.info);
    if (pv.mediaInfo.size() > kInfoCacheSize) pv.mediaInfo.pop_back();
  }
  if (both.spare) prefetchFirstSegments(pv, std::move(both.spare), s.file, *s.info, key);
  co_return true;
}

std::vector<media::Sidecar> sidecarsOf(const MediaSession& s) {
  std::vector<std::pair<int, std::string>> names;
  std::vector<std::int64_t> sizes;
  for (const auto& f : *s.files) {
    names.emplace_back(f.index, f.path);
    sizes.push_back(f.length);
  }
  return media::findSidecars(names, sizes, s.file.index);
}

asio::awaitable<void> sendBody(http::Response& w, const std::string& type, const std::string& body) {
  w.headers.set("Content-Type", type);
  w.headers.set("Content-Length", std::to_string(body.size()));
  w.headers.set("Cache-Control", "no-store");
  co_await w.write(body.data(), body.size());
}

// An embedded text track (s=) or a sidecar file (f=) as WebVTT: its HLS
// playlist, one segment's cues (n=), or all of them for a <track>.
asio::awaitable<void> subtitles(Engine::Private& pv, http::Response& w, http::Request& r, MediaSession& s,
                                const media::Plan& plan, const std::string& query, std::string_view what) {
  auto q = http::parseQuery(r.rawQuery);
  const media::Info& info = *s.info;
  std::int64_t sIdx = -1, fIdx = -1, n = -1;
  bool hasS = !q.get("s").empty(), hasF = !q.get("f").empty();
  if (hasS == hasF || (hasS && !parseInt(q.get("s"), 0, 1 << 20, sIdx)) ||
      (hasF && !parseInt(q.get("f"), 0, 1 << 24, fIdx))) {
    co_await w.error(400, "bad subtitle track");
    co_return;
  }
  bool known = false;
  for (const auto& sp : plan.subtitles)
    if (sp.index == sIdx && sp.action != media::Action::none) known = true;
  const media::Sidecar* sidecar = nullptr;
  for (const auto& sc : plan.sidecars)
    if (sc.file == fIdx) sidecar = &sc;
  if (hasS ? !known : !sidecar) {
    co_await w.error(404, "no such subtitle track");
    co_return;
  }
  auto segs = info.indexed ? media::cutSegments(info) : std::vector<media::Segment>{};
  if (hasS && segs.empty() && (what == "subs.m3u8" || !q.get("n").empty())) {
    std::string why = "the file has no keyframe index to cut segments from";
    co_await w.error(422, why);
    co_return;
  }
  if (what == "subs.m3u8") {
    if (segs.empty()) segs.push_back(media::Segment{0, -1, -1, std::max(info.duration, 1.0)});
    std::string body = media::subtitlePlaylist(segs, query, static_cast<int>(sIdx), static_cast<int>(fIdx));
    co_await sendBody(w, "application/vnd.apple.mpegurl", body);
    co_return;
  }
  bool hasN = !q.get("n").empty();
  std::int64_t last = hasS ? static_cast<std::int64_t>(segs.size()) - 1 : 0;
  if (hasN && !parseInt(q.get("n"), 0, last, n)) {
    co_await w.error(404, "no such segment");
    co_return;
  }
  std::string map = hasN ? std::to_string(info.align) : "-1";

  media::WorkerJob job;
  job.program = pv.mediaWorker;
  job.pool = pv.mediaPool.get();
  job.maxOutput = 16 * 1024 * 1024;
  job.timeout = std::chrono::seconds(120);
  std::shared_ptr<FileReader> rd = s.rd;
  std::int64_t size = s.file.length;
  if (hasS) {
    int cut = -1;
    for (const auto& t : info.tracks)
      if (t.kind == "video" && cut < 0) cut = t.index;
    if (hasN && cut >= 0) {
      const auto& sg = segs[static_cast<std::size_t>(n)];
      job.args = {"vtt", std::to_string(size), std::to_string(sIdx), std::to_string(cut), std::to_string(sg.start),
                  std::to_string(sg.end), map};
      rd->setReadahead(kSegmentReadaheadMin);
    } else {
      job.args = {"vtt", std::to_string(size), std::to_string(sIdx), "-1", "0", "-1", map};
      rd->setReadahead(kSegmentReadaheadMax);
    }
  } else {
    std::optional<TorrentFile> f;
    for (const auto& x : *s.files)
      if (x.index == fIdx) f = x;
    if (!f) {
      co_await w.error(404, "no such subtitle track");
      co_return;
    }
    auto open = [t = s.t, off = f->offset, len = f->length] { return t->openReader(off, len); };
    auto opened = co_await runBlocking(pv.blocking, open);
    if (opened.err) {
      co_await w.error(504, opened.err.message());
      co_return;
    }
    rd = std::shared_ptr<FileReader>(opened.value.release(), [](FileReader* p) {
      p->close();
      delete p;
    });
    rd->setResponsive();
    rd->setReadahead(f->length);
    size = f->length;
    job.args = {"vtt", std::to_string(size), "0", "-1", "0", "-1", map};
  }
  auto cancelId = r.cancelled->subscribe([rd] { rd->cancel(); });
  std::optional<media::WorkerResult> res;
  if (!co_await mediaBusy(w, pv.mediaJobs)) res = co_await media::runWorker(job, *rd, size, r.cancelled);
  r.cancelled->unsubscribe(cancelId);
  if (!res) co_return;
  if (!res->ok()) {
    if (res->cancelled) co_return;
    std::string why = "subtitles failed: " + res->failure();
    logLine("media: subtitles of " + s.ih.hex() + ": " + res->failure());
    co_await w.error(res->timedOut ? 504 : 422, why);
    co_return;
  }
  co_await sendBody(w, "text/vtt; charset=utf-8", res->out);
}

asio::awaitable<void> Engine::probe(http::Response& w, http::Request& r) {
  MediaSession s;
  if (!co_await openMedia(*this, *priv, w, r, s)) co_return;
  auto q = http::parseQuery(r.rawQuery);
  std::string capsRaw = q.get("caps");
  media::Caps caps = media::parseCaps(capsRaw);
  auto plan = media::makePlan(*s.info, caps, q.get("lang"), sidecarsOf(s));
  std::string query = carriedQuery(q, s.ih, capsRaw.empty() ? std::string() : capsText(caps));
  std::string hlsUrl = Base + "/hls/master.m3u8?" + query;
  std::string directUrl = Base + "/stream?" + carriedQuery(q, s.ih, {});
  std::string hlsBase = Base + "/hls/";
  std::string body = media::probeJson(*s.info, plan, hlsUrl, directUrl, hlsBase, query);
  co_await sendBody(w, "application/json", body);
}

asio::awaitable<void> Engine::hls(http::Response& w, http::Request& r, std::string_view what) {
  MediaSession s;
  if (!co_await openMedia(*this, *priv, w, r, s)) co_return;
  auto q = http::parseQuery(r.rawQuery);
  std::string capsRaw = q.get("caps");
  media::Caps caps = media::parseCaps(capsRaw);
  const media::Info& info = *s.info;
  auto plan = media::makePlan(info, caps, q.get("lang"), sidecarsOf(s));
  std::string query = carriedQuery(q, s.ih, capsRaw.empty() ? std::string() : capsText(caps));

  if (what == "sub.vtt" || what == "subs.m3u8") {
    co_await subtitles(*priv, w, r, s, plan, query, what);
    co_return;
  }
  if (!info.indexed) {
    std::string why = "the file has no keyframe index to cut segments from; play it through the stream route";
    co_await w.error(422, why);
    co_return;
  }
  if (what == "master.m3u8") {
    if (plan.mode == media::Plan::Mode::refuse) {
      co_await w.error(422, plan.reason);
      co_return;
    }
    std::string body = media::masterPlaylist(info, plan, query);
    co_await sendBody(w, "application/vnd.apple.mpegurl", body);
    co_return;
  }

  // The rendition: a video track alone, or an audio track alone, and how its
  // audio comes.
  std::int64_t v = -1, a = -1;
  std::string am = q.get("am");
  if (!parseInt(q.get("v"), -1, 1 << 20, v) || !parseInt(q.get("a"), -1, 1 << 20, a) || (v < 0) == (a < 0) ||
      !(am == "copy" || (am == "aac" && a >= 0) || (am == "h264" && v >= 0))) {
    co_await w.error(400, "bad rendition");
    co_return;
  }
  const media::Track* vt = v >= 0 ? info.track(static_cast<int>(v), "video") : nullptr;
  const media::Track* at = a >= 0 ? info.track(static_cast<int>(a), "audio") : nullptr;
  if ((v >= 0 && !vt) || (a >= 0 && !at)) {
    co_await w.error(404, "no such track");
    co_return;
  }
  if (at && am == "copy" && !(at->codec == "aac" || at->codec == "mp3" || at->codec == "opus" || at->codec == "flac")) {
    std::string why = "audio in " + at->codec + " cannot be copied into fMP4; ask for am=aac";
    co_await w.error(400, why);
    co_return;
  }
  auto segs = media::cutSegments(info);
  // Segments are cut at the video's keyframes, whichever track they carry.
  int cut = -1;
  for (const auto& t : info.tracks)
    if (t.kind == "video" && cut < 0) cut = t.index;
  if (cut < 0 || segs.empty()) {
    co_await w.error(422, "no video keyframes to cut segments at");
    co_return;
  }

  if (what == "media.m3u8") {
    std::string body = media::mediaPlaylist(segs, query, static_cast<int>(v), static_cast<int>(a), am);
    co_await sendBody(w, "application/vnd.apple.mpegurl", body);
    co_return;
  }

  const std::string initKey =
      fileKey(s.ih, s.file.index) + "/" + std::to_string(v) + "/" + std::to_string(a) + "/" + am;
  if (what == "init.mp4") {
    std::string cached;
    {
      std::lock_guard lk(priv->mediaMu);
      for (const auto& [k, bytes] : priv->initSegments)
        if (k == initKey) cached = bytes;
    }
    if (!cached.empty()) {
      co_await sendBody(w, "video/mp4", cached);
      co_return;
    }
  }

  media::WorkerJob job;
  job.program = priv->mediaWorker;
  job.pool = priv->mediaPool.get();
  std::int64_t n = 0;
  if (what == "init.mp4") {
    job.args = {"init", std::to_string(s.file.length), std::to_string(v), std::to_string(a), am};
    job.timeout = std::chrono::seconds(60);
    s.rd->setReadahead(kProbeReadahead);
  } else {
    if (!parseInt(q.get("n"), 0, static_cast<std::int64_t>(segs.size()) - 1, n)) {
      co_await w.error(404, "no such segment");
      co_return;
    }
    const auto& sg = segs[static_cast<std::size_t>(n)];
    job.args = {"seg", std::to_string(s.file.length), std::to_string(v), std::to_string(a), am, std::to_string(cut),
                std::to_string(sg.start), std::to_string(sg.end), std::to_string(n)};
    job.timeout = std::chrono::seconds(120);
    // The reader fetches this segment and the next two ahead of the worker.
    std::int64_t ahead = kSegmentReadaheadMax;
    std::size_t far = static_cast<std::size_t>(n) + 3;
    if (sg.pos >= 0 && far < segs.size() && segs[far].pos > sg.pos) ahead = segs[far].pos - sg.pos;
    s.rd->setReadahead(std::clamp(ahead, kSegmentReadaheadMin, kSegmentReadaheadMax));
  }
  if (co_await mediaBusy(w, priv->mediaJobs)) co_return;
  // A video transcode takes a core for as long as it runs; more of them than
  // cores would make every one of them late.
  struct Slot {
    std::atomic<int>* n = nullptr;
    ~Slot() {
      if (n) n->fetch_sub(1);
    }
  } slot;
  if (am == "h264" && what == "seg.m4s") {
    if (videoTranscodes.fetch_add(1) >= priv->videoJobs) {
      videoTranscodes.fetch_sub(1);
      w.headers.set("Retry-After", "2");
      std::string why = "too many video transcodes at once (" + std::to_string(priv->videoJobs) + "); try again";
      co_await w.error(503, why);
      co_return;
    }
    slot.n = &videoTranscodes;
    job.timeout = std::chrono::seconds(300);
  }
  // A player past the first segments, or starting elsewhere, no longer needs
  // them fetched; the segments' own readers read ahead from here on.
  if (what == "seg.m4s" && n >= 2) endPrefetches(*priv, fileKey(s.ih, s.file.index));
  auto res = co_await media::runWorker(job, *s.rd, s.file.length, r.cancelled);
  if (what == "seg.m4s" && n == 1) endPrefetches(*priv, fileKey(s.ih, s.file.index));
  if (!res.ok()) {
    if (res.cancelled) co_return;
    std::string why = std::string(what) + " failed: " + res.failure();
    logLine("media: " + std::string(what) + " of " + fileKey(s.ih, s.file.index) + ": " +
            res.failure());
    co_await w.error(res.timedOut ? 504 : 422, why);
    co_return;
  }
  if (what == "init.mp4") {
    std::lock_guard lk(priv->mediaMu);
    priv->initSegments.emplace_front(initKey, res.out);
    if (priv->initSegments.size() > 4 * kInfoCacheSize) priv->initSegments.pop_back();
  }
  // What the worker read of the file for this answer, for whoever measures
  // how much a segment costs beyond its own bytes.
  w.headers.set("Vornex-Source-Bytes", std::to_string(res.bytesServed));
  co_await sendBody(w, what == "init.mp4" ? "video/mp4" : "video/iso.segment", res.out);
}

}  // namespace p2p
