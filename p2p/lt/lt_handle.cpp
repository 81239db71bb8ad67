// One torrent as the engine sees it.
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <algorithm>
#include <optional>

#include "p2p/lt/lt_client.hpp"
#include "p2p/lt/lt_impl.hpp"
#include "p2p/lt/trace.hpp"

namespace p2p::ltclient {

namespace {
const Error kDropped("p2p: torrent dropped");

template <class F>
Error guarded(const char* what, F&& f) {
  try {
    f();
    return {};
  } catch (const std::exception& e) {
    return Error(std::string("p2p: ") + what + ": " + e.what());
  }
}

std::string str(const lt::bdecode_node& n) {
  return n.type() == lt::bdecode_node::string_t ? std::string(n.string_value()) : std::string();
}

// A path list joined by "/"; empty when the node is not a non-empty list.
std::string joined(const lt::bdecode_node& n) {
  if (n.type() != lt::bdecode_node::list_t || n.list_size() == 0) return {};
  std::string out;
  for (int i = 0; i < n.list_size(); ++i) {
    if (i) out += '/';
    out += str(n.list_at(i));
  }
  return out;
}

lt::bdecode_node rawInfo(const lt::torrent_info& ti, lt::error_code& ec) {
  auto sec = ti.info_section();
  return lt::bdecode({sec.data(), static_cast<std::ptrdiff_t>(sec.size())}, ec);
}
}  // namespace

std::shared_ptr<const std::vector<TorrentFile>> buildFiles(const lt::torrent_info& ti) {
  const auto& fs = ti.files();
  lt::error_code ec;
  auto info = rawInfo(ti, ec);
  lt::bdecode_node list;
  if (!ec && info.type() == lt::bdecode_node::dict_t) list = info.dict_find_list("files");
  bool raw = list.type() == lt::bdecode_node::list_t && list.list_size() == fs.num_files();

  auto out = std::make_shared<std::vector<TorrentFile>>();
  for (auto i : fs.file_range()) {
    if (fs.pad_file_at(i)) continue;
    TorrentFile f;
    f.index = static_cast<int>(i);
    f.length = fs.file_size(i);
    f.offset = fs.file_offset(i);
    if (raw) {
      auto e = list.list_at(static_cast<int>(i));
      if (e.type() == lt::bdecode_node::dict_t) {
        f.path = joined(e.dict_find("path.utf-8"));
        if (f.path.empty()) f.path = joined(e.dict_find("path"));
      }
    } else if (fs.num_files() == 1 && !ec && info.type() == lt::bdecode_node::dict_t && !info.dict_find("files")) {
      f.path = str(info.dict_find("name.utf-8"));
      if (f.path.empty()) f.path = str(info.dict_find("name"));
    }
    if (f.path.empty()) {
      // Fall back on libtorrent's cleaned form, without the torrent's folder.
      f.path = fs.file_path(i);
      auto prefix = fs.name() + "/";
      if (fs.num_files() > 1 && f.path.rfind(prefix, 0) == 0) f.path.erase(0, prefix.size());
    }
    out->push_back(std::move(f));
  }
  return out;
}

TorrentMetadata buildMetadata(const lt::torrent_info& ti, const std::string& storedName) {
  // The name reported is where the data lies (libtorrent's cleaned form of
  // name.utf-8 or name, or the storage's own name when another torrent held
  // that one), so removing <data folder>/<name> removes exactly this
  // torrent's data; the UTF-8 field is that same name when the info
  // dictionary had a non-empty name.utf-8.
  TorrentMetadata m;
  m.name = storedName.empty() ? ti.name() : storedName;
  lt::error_code ec;
  auto info = rawInfo(ti, ec);
  if (!ec && info.type() == lt::bdecode_node::dict_t && !str(info.dict_find("name.utf-8")).empty()) m.nameUtf8 = m.name;
  return m;
}

libtorrent::torrent_handle nativeHandle(TorrentHandle& h) {
  auto* mine = dynamic_cast<HandleImpl*>(&h);
  return mine ? mine->lt() : lt::torrent_handle{};
}

std::vector<int> failedPieces(TorrentHandle& h) {
  auto* mine = dynamic_cast<HandleImpl*>(&h);
  if (!mine) return {};
  auto st = mine->storage();
  return st ? st->failedPieces() : std::vector<int>{};
}

WantCalls wantCalls(TorrentHandle& h) {
  auto* mine = dynamic_cast<HandleImpl*>(&h);
  return mine ? mine->wantCalls() : WantCalls{};
}

WantCalls HandleImpl::wantCalls() {
  std::lock_guard wl(wantsMu_);
  return calls_;
}

std::int64_t readableBytes(TorrentHandle& h, std::int64_t offset, std::int64_t max) {
  auto* mine = dynamic_cast<HandleImpl*>(&h);
  auto st = mine ? mine->storage() : nullptr;
  return st ? st->available(offset, max) : 0;
}

HandleImpl::HandleImpl(std::weak_ptr<ClientCore> core, InfoHash ih, lt::torrent_handle h)
    : core_(std::move(core)), ih_(ih), h_(std::move(h)), owner_(h_.native_handle().get()) {}

Error HandleImpl::usable() {
  auto c = core_.lock();
  if (!c || c->isClosed()) return kClosed;
  std::lock_guard lk(mu_);
  if (dropped_) return kDropped;
  return {};
}

bool HandleImpl::markDropped() {
  std::lock_guard lk(mu_);
  if (dropped_) return false;
  dropped_ = true;
  return true;
}

bool HandleImpl::dropped() {
  std::lock_guard lk(mu_);
  return dropped_;
}

std::shared_ptr<StorageState> HandleImpl::storage() {
  std::lock_guard lk(mu_);
  return state_;
}

std::shared_ptr<const lt::torrent_info> HandleImpl::info() {
  {
    std::lock_guard lk(mu_);
    if (ti_) return ti_;
  }
  std::shared_ptr<const lt::torrent_info> ti;
  try {
    ti = h_.torrent_file();
  } catch (const std::exception&) {
  }
  return ti;
}

void HandleImpl::wakeReaders() {
  if (auto st = storage()) st->wakeAll();
}

void HandleImpl::onChecked() {
  auto c = core_.lock();
  if (!c) return;
  std::shared_ptr<const lt::torrent_info> ti;
  lt::torrent_status status;
  try {
    ti = h_.torrent_file();
    if (!ti) return;
    status = h_.status(lt::torrent_handle::query_pieces);
  } catch (const std::exception&) {
    return;
  }
  auto st = c->disk->find(&ti->orig_files());
  if (!st) return;  // storage already gone: the torrent is being removed
  // Pieces found whole on disk by the check were never written by us.
  for (int p = 0; p < status.pieces.size(); ++p)
    if (status.pieces.get_bit(lt::piece_index_t(p))) st->markPiece(p);
  auto files = buildFiles(*ti);
  auto meta = buildMetadata(*ti, st->storedName());
  {
    std::lock_guard lk(mu_);
    if (dropped_ || checked_) return;
    checked_ = true;
    ti_ = ti;
    state_ = st;
    if (!files_) files_ = files;
    if (!meta_) meta_ = meta;
  }
  // A drop racing with this point may still see the signal set; the engine
  // only learns of the drop through its own call, which happens-after.
  if (!dropped()) ready_.set();
}

void HandleImpl::onPieceFinished(int) {
  // Nothing to mark: a piece's check can pass from the write buffer before
  // its last block is in the file; the write completions mark the blocks.
}

Error HandleImpl::addTrackers(const std::vector<std::vector<std::string>>& tiers) {
  if (auto e = usable()) return e;
  return guarded("add trackers", [&] {
    for (std::size_t t = 0; t < tiers.size(); ++t)
      for (auto& url : tiers[t]) {
        lt::announce_entry ae(url);
        ae.tier = static_cast<std::uint8_t>(std::min<std::size_t>(t, 255));
        h_.add_tracker(ae);
      }
  });
}

std::optional<TorrentMetadata> HandleImpl::metadata() {
  if (usable()) return std::nullopt;
  {
    std::lock_guard lk(mu_);
    if (meta_) return meta_;
  }
  // Known before the check ends: files may already exist on disk by then.
  auto ti = info();
  if (!ti) return std::nullopt;
  // The name depends on the storage; until it is open, nothing is written.
  std::shared_ptr<StorageState> st;
  if (auto c = core_.lock()) st = c->disk->find(&ti->orig_files());
  if (!st) return buildMetadata(*ti, {});
  auto m = buildMetadata(*ti, st->storedName());
  std::lock_guard lk(mu_);
  if (!meta_) meta_ = m;
  return meta_;
}

std::shared_ptr<const std::vector<TorrentFile>> HandleImpl::files() {
  if (usable()) return nullptr;
  {
    std::lock_guard lk(mu_);
    if (files_) return files_;
  }
  auto ti = info();
  if (!ti) return nullptr;
  auto f = buildFiles(*ti);
  std::lock_guard lk(mu_);
  if (!files_) files_ = f;
  return files_;
}

Error HandleImpl::skip(const TorrentFile& file) {
  if (auto e = usable()) return e;
  return guarded("skip", [&] {
    auto idx = lt::file_index_t(file.index);
    // Setting a priority re-derives every piece's and drops all deadlines,
    // other readers' too: touch it only when it is not already skipped.
    if (h_.file_priority(idx) != lt::dont_download) h_.file_priority(idx, lt::dont_download);
  });
}

Result<std::unique_ptr<FileReader>> HandleImpl::openReader(std::int64_t offset, std::int64_t length) {
  if (auto e = usable()) return {nullptr, e};
  std::shared_ptr<const lt::torrent_info> ti;
  std::shared_ptr<StorageState> st;
  {
    std::lock_guard lk(mu_);
    ti = ti_;
    st = state_;
  }
  if (!ti || !st) return {nullptr, Error("p2p: metadata not ready")};
  if (offset < 0 || length < 0 || offset + length > ti->total_size()) return {nullptr, Error("p2p: range outside the torrent")};
  auto c = core_.lock();
  if (!c) return {nullptr, kClosed};
  return {makeReader(shared_from_this(), ti, st, c->pool, c->settings.dataDir, offset, length), {}};
}

Result<TorrentCounters> HandleImpl::counters() {
  if (auto e = usable()) return {{}, e};
  TorrentCounters out;
  std::vector<lt::peer_info> peers;
  auto err = guarded("counters", [&] { h_.get_peer_info(peers); });
  if (err) return {{}, err};
  // One call gives both counts from the same moment; "seed" is also set for
  // a peer that sent have-all before we had the metadata.
  for (auto& p : peers) {
    if (p.flags & (lt::peer_info::connecting | lt::peer_info::handshake)) continue;
    ++out.peers;
    if (p.flags & lt::peer_info::seed) ++out.seeds;
  }
  if (auto st = storage()) out.useful = st->useful();
  return {out, {}};
}

void HandleImpl::changeWants(const std::vector<WantChange>& changes, const std::vector<Deadline>& front,
                             bool placed) {
  std::lock_guard wl(wantsMu_);
  int pieces;
  {
    std::lock_guard lk(mu_);
    if (!ti_) return;
    pieces = ti_->num_pieces();
  }
  wants_.resize(pieces);
  auto folded = wants_.apply(changes);
  // The pieces nobody wants any more that we gave a deadline.
  std::vector<int> resets;
  for (int p : folded.ended)
    if (std::erase(deadlines_, p) > 0) resets.push_back(p);
  std::vector<Deadline> set;
  for (auto d : front)
    if (d.piece >= 0 && d.piece < pieces && wants_.level(d.piece) > 0) set.push_back(d);
  // libtorrent cancels the requests of pieces without a deadline only when
  // its deadline list goes from empty to not empty, and keeps serving the
  // rest: a seek then waited seconds behind what its peers still had queued
  // for the old position (another reader's pending deadline was enough to
  // keep the list from running empty). So a window placed anew empties the
  // list first and then gives every reader's front its deadline back.
  bool clear = placed && !set.empty();
  if (trace::on()) {
    std::string f;
    for (auto d : set) f += " " + std::to_string(d.piece) + "@" + std::to_string(d.ms);
    trace::line(trace::now(), "W placed=%d changes=%zu front=%s", placed ? 1 : 0, changes.size(), f.c_str());
  }
  // libtorrent puts a piece at the top priority whenever it gets a deadline,
  // and the clear drops the cleared ones to 1; among equal priorities it
  // picks at random. So the levels go back after the deadlines: the front's
  // pieces keep their order, and pieces we no longer want drop to 0.
  std::vector<std::pair<lt::piece_index_t, lt::download_priority_t>> prio;
  prio.reserve(folded.priorities.size() + set.size() + (clear ? deadlines_.size() : 0));
  for (auto [p, l] : folded.priorities) prio.emplace_back(lt::piece_index_t(p), lt::download_priority_t(l));
  for (auto d : set) prio.emplace_back(lt::piece_index_t(d.piece), lt::download_priority_t(wants_.level(d.piece)));
  std::vector<int> again;  // other readers' fronts, given back their deadlines after a clear
  if (clear)
    for (int p : deadlines_)
      if (std::none_of(set.begin(), set.end(), [p](const Deadline& d) { return d.piece == p; })) {
        again.push_back(p);
        prio.emplace_back(lt::piece_index_t(p), lt::download_priority_t(wants_.level(p)));
      }
  for (auto d : set)
    if (std::find(deadlines_.begin(), deadlines_.end(), d.piece) == deadlines_.end()) deadlines_.push_back(d.piece);
  if (dropped()) return;
  // A torrent removed in the meantime refuses these calls; its readers end
  // with it, so there is nothing to report.
  (void)guarded("wants", [&] {
    if (clear) {
      ++calls_.clears;
      h_.clear_piece_deadlines();
    } else {
      // Only both calls together stop a piece for good: the reset alone
      // leaves it wanted at priority 1, the priority alone is undone by the
      // reset. So the resets go first, the priorities (with the zeros) after.
      for (int p : resets) {
        ++calls_.resets;
        h_.reset_piece_deadline(lt::piece_index_t(p));
      }
    }
    // This reader's front first: with the list emptied, its deadlines fill it.
    for (auto d : set) {
      ++calls_.deadlines;
      h_.set_piece_deadline(lt::piece_index_t(d.piece), d.ms);
    }
    if (!set.empty())
      calls_.lastFrontMs =
          std::max_element(set.begin(), set.end(), [](const Deadline& a, const Deadline& b) { return a.ms < b.ms; })->ms;
    for (int p : again) {
      ++calls_.deadlines;
      h_.set_piece_deadline(lt::piece_index_t(p), 0);
    }
    // The list form leaves other pieces' deadlines alone.
    if (!prio.empty()) {
      ++calls_.priorities;
      h_.prioritize_pieces(prio);
    }
  });
}

void HandleImpl::watchStalls() {
  using Clock = StallWatch::Clock;
  std::shared_ptr<StorageState> st;
  std::shared_ptr<const lt::torrent_info> ti;
  {
    std::lock_guard lk(mu_);
    if (dropped_ || !checked_) return;
    st = state_;
    ti = ti_;
  }
  auto core = core_.lock();
  if (!st || !ti || !core) return;
  const auto now = Clock::now();
  {
    // Deadlines taken away at the last look come back now: a second of
    // ordinary picking has passed.
    std::lock_guard wl(wantsMu_);
    if (loosened_) {
      loosened_ = false;
      std::vector<std::pair<lt::piece_index_t, lt::download_priority_t>> prio;
      for (int p : deadlines_) prio.emplace_back(lt::piece_index_t(p), lt::download_priority_t(wants_.level(p)));
      (void)guarded("wants", [&] {
        for (int p : deadlines_) {
          ++calls_.deadlines;
          h_.set_piece_deadline(lt::piece_index_t(p), 0);
        }
        if (!prio.empty()) {
          ++calls_.priorities;
          h_.prioritize_pieces(prio);
        }
      });
    }
  }

  const auto pl = static_cast<std::int64_t>(ti->piece_length());
  std::vector<WaitedBlock> blocks;
  for (auto [at, since] : st->waits())
    if (now - since >= StallWatch::kAfter) {
      WaitedBlock b;
      b.piece = static_cast<int>(at / pl);
      b.block = static_cast<int>((at % pl) / kBlock);
      b.waited = now - since;
      blocks.push_back(b);
    }
  if (blocks.empty()) {
    stall_.look(now, blocks);
    return;
  }
  const auto failures = st->failedPieces().size();
  std::vector<lt::partial_piece_info> queue;
  std::vector<lt::peer_info> peers;
  try {
    h_.get_download_queue(queue);
    h_.get_peer_info(peers);
    for (auto& b : blocks) b.had = h_.have_piece(lt::piece_index_t(b.piece));
  } catch (const std::exception&) {
    return;  // removed meanwhile
  }
  auto unchokes = [](const lt::peer_info& p) { return !(p.flags & lt::peer_info::remote_choked); };
  auto hasPiece = [](const lt::peer_info& p, int piece) {
    return piece < p.pieces.size() && p.pieces.get_bit(lt::piece_index_t(piece));
  };
  // The peer each waited block was asked of, if it is still connected.
  std::vector<std::optional<lt::tcp::endpoint>> asked(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    auto& b = blocks[i];
    auto q = std::find_if(queue.begin(), queue.end(),
                          [&](const lt::partial_piece_info& e) { return static_cast<int>(e.piece_index) == b.piece; });
    if (q != queue.end() && b.block < q->blocks_in_piece) {
      const auto& bi = q->blocks[b.block];
      b.state = static_cast<WaitedBlock::State>(bi.state);
      if (b.state == WaitedBlock::State::requested) {
        auto at = bi.peer();
        b.askedPeerConnected = std::any_of(peers.begin(), peers.end(), [&](const lt::peer_info& p) { return p.ip == at; });
        if (b.askedPeerConnected) asked[i] = at;
      }
    }
    for (const auto& p : peers) b.holders += unchokes(p) && hasPiece(p, b.piece) && !(asked[i] && p.ip == *asked[i]);
  }

  for (const auto& step : stall_.look(now, blocks, failures > failedAtForget_)) {
    auto b = std::find_if(blocks.begin(), blocks.end(), [&](const WaitedBlock& w) {
      return w.piece == step.piece && (StallWatch::wedged(w) || StallWatch::orphaned(w));
    });
    if (b == blocks.end()) continue;
    // What the picker holds of the piece and what its holders are like:
    // what it takes to tell one wedge from another afterwards.
    std::string text = "a read waits for " + describe(*b);
    if (auto q = std::find_if(queue.begin(), queue.end(),
                              [&](const lt::partial_piece_info& i) { return static_cast<int>(i.piece_index) == b->piece; });
        q != queue.end()) {
      int n[4] = {0, 0, 0, 0};
      for (int i = 0; i < q->blocks_in_piece; ++i) ++n[q->blocks[i].state & 3];
      text += " (piece blocks: " + std::to_string(n[0]) + " none, " + std::to_string(n[1]) + " requested, " +
              std::to_string(n[2]) + " writing, " + std::to_string(n[3]) + " finished)";
    } else {
      text += " (piece not in the download queue)";
    }
    for (const auto& p : peers)
      if (hasPiece(p, b->piece))
        text += "; peer " + p.ip.address().to_string() + (unchokes(p) ? "" : " choking") +
                (p.flags & lt::peer_info::on_parole ? " on parole" : "") +
                (p.flags & lt::peer_info::snubbed ? " snubbed" : "") + " queue " + std::to_string(p.download_queue_length);
    std::lock_guard wl(wantsMu_);
    switch (step.action) {
      case StallWatch::Action::report:
        text += "; libtorrent has the piece but no write of it was seen";
        break;
      case StallWatch::Action::replaceDeadline: {
        auto p = lt::piece_index_t(step.piece);
        const bool ours = std::find(deadlines_.begin(), deadlines_.end(), step.piece) != deadlines_.end();
        if (!ours && wants_.level(step.piece) == 0) continue;  // its reader is leaving
        text += "; its deadline is placed anew";
        // A piece without a deadline of ours gets one, ended with the
        // reader's wants like any other.
        if (!ours) deadlines_.push_back(step.piece);
        (void)guarded("wants", [&] {
          if (ours) h_.reset_piece_deadline(p);
          h_.set_piece_deadline(p, 0);
          h_.piece_priority(p, lt::download_priority_t(std::max(1, wants_.level(step.piece))));
        });
        break;
      }
      case StallWatch::Action::letGo: {
        std::string who;
        for (std::size_t i = 0; i < blocks.size(); ++i)
          if (blocks[i].piece == step.piece && asked[i] && StallWatch::wedged(blocks[i])) {
            core->letGo->add(h_.info_hashes().v1, *asked[i]);
            who += " " + asked[i]->address().to_string();
          }
        text += "; still wedged, the peer that keeps it is let go:" + who;
        break;
      }
      case StallWatch::Action::forgetPeers:
        text += "; a piece failed its check and no peer left has this one: every peer is forgotten, bans too, "
                "and the trackers asked again";
        failedAtForget_ = failures;
        (void)guarded("forget peers", [&] {
          h_.clear_peers();
          h_.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
          if (core->settings.dht) h_.force_dht_announce();
        });
        break;
      case StallWatch::Action::loosen:
        text += "; still wedged, every deadline is taken away for a second";
        loosened_ = true;
        (void)guarded("wants", [&] {
          ++calls_.clears;
          h_.clear_piece_deadlines();
          // The clear drops deadline pieces to priority 1; their levels hold.
          std::vector<std::pair<lt::piece_index_t, lt::download_priority_t>> prio;
          for (int p : deadlines_) prio.emplace_back(lt::piece_index_t(p), lt::download_priority_t(wants_.level(p)));
          if (!prio.empty()) h_.prioritize_pieces(prio);
        });
        break;
    }
    core->logFault("stall", std::move(text));
  }
}

}  // namespace p2p::ltclient
