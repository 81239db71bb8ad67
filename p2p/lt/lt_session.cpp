// Session start: settings, the one listening port, the connection plugin.
#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/operations.hpp>
#include <libtorrent/peer_class.hpp>
#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>

#include <limits>

#include "p2p/lt/lt_client.hpp"
#include "p2p/lt/lt_impl.hpp"
#include "p2p/lt/peer_quirks.hpp"
#include "p2p/lt/trace.hpp"

namespace p2p::ltclient {

std::unique_ptr<TorrentClient> makeClient(std::shared_ptr<ClientCore> core);

namespace {

// What every connection of ours does besides libtorrent's own work.
struct PeerPlugin final : lt::peer_plugin {
  PeerPlugin(lt::peer_connection_handle h, lt::sha1_hash ih, std::shared_ptr<LetGo> letGo)
      : pc(std::move(h)), ih(ih), letGo(std::move(letGo)) {}

  // With every file skipped, a torrent counts as finished, and a connection
  // made then says "upload_only" in its handshake; seeds close such
  // connections about a second later, taking their pieces away from readers
  // that arrive afterwards. We keep quiet about it.
  void add_handshake(lt::entry& e) override {
    if (e.type() == lt::entry::dictionary_t) e.dict().erase("upload_only");
  }

  // The peer's id is known from here on; whether it drops cancelled
  // requests (peer_quirks.hpp) is decided once.
  bool on_handshake(lt::span<char const>) override {
    const auto& id = pc.pid();
    dropsCancels = dropsCancelledRequests(std::string_view(id.data(), id.size()));
    return true;
  }

  // Such a peer is asked for the block again right after libtorrent's
  // cancel: it then sends the piece, or a reject if it cannot, and either
  // one frees the slot libtorrent holds for it. A block it had sent already
  // comes twice; the second copy is discarded. Without this a Transmission 3
  // seeder stopped sending anything after a seek or two (8 requests
  // unanswered for the rest of a 60 s stream).
  void sent_cancel(const lt::peer_request& r) override {
    if (!dropsCancels) return;
    auto msg = requestMessage(static_cast<std::uint32_t>(static_cast<int>(r.piece)),
                              static_cast<std::uint32_t>(r.start), static_cast<std::uint32_t>(r.length));
    pc.send_buffer(msg.data(), static_cast<int>(msg.size()));
  }

  // A peer silent with our requests (peer_quirks.hpp), or one that keeps a
  // block a reader waits for (stall_watch.hpp), is let go; libtorrent asks
  // others for its blocks at once and may dial it again later. The queue
  // length and byte count come only with the whole peer_info, so a choking
  // peer is not asked for it.
  void tick() override {
    if (letGo->take(ih, pc.remote())) {
      pc.disconnect(lt::errors::timed_out_inactivity, lt::operation_t::bittorrent);
      return;
    }
    const auto now = SilenceWatch::Clock::now();
    if (pc.has_peer_choked()) {
      silence.silent(now, false, 0);
      return;
    }
    lt::peer_info info;
    pc.get_peer_info(info);
    if (silence.silent(now, info.download_queue_length > 0, info.total_download))
      pc.disconnect(lt::errors::timed_out_inactivity, lt::operation_t::bittorrent);
  }

  lt::peer_connection_handle pc;
  lt::sha1_hash ih;
  std::shared_ptr<LetGo> letGo;
  bool dropsCancels = false;
  SilenceWatch silence;
};
struct PeerPlugins final : lt::torrent_plugin {
  PeerPlugins(lt::sha1_hash ih, std::shared_ptr<LetGo> letGo) : ih(ih), letGo(std::move(letGo)) {}
  std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle& pc) override {
    return std::make_shared<PeerPlugin>(pc, ih, letGo);
  }
  lt::sha1_hash ih;
  std::shared_ptr<LetGo> letGo;
};
struct SessionPlugin final : lt::plugin {
  explicit SessionPlugin(std::shared_ptr<LetGo> letGo) : letGo(std::move(letGo)) {}
  // info_hashes() reads the torrent without a call to the network thread,
  // on which this runs.
  std::shared_ptr<lt::torrent_plugin> new_torrent(const lt::torrent_handle& th, lt::client_data_t) override {
    return std::make_shared<PeerPlugins>(th.info_hashes().v1, letGo);
  }
  std::shared_ptr<LetGo> letGo;
};

std::string hostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos && host.front() != '[') return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string interfaces(const ClientSettings& s, int port) {
  if (!s.listenHost.empty()) return hostPort(s.listenHost, port);
  std::string out = "0.0.0.0:" + std::to_string(port);
  if (s.ipv6) out += ",[::]:" + std::to_string(port);
  return out;
}

lt::settings_pack baseSettings(const ClientSettings& s) {
  lt::settings_pack p;
  auto alerts = lt::alert_category::error | lt::alert_category::status | lt::alert_category::storage |
                lt::alert_category::piece_progress;
  if (trace::on())
    alerts |= lt::alert_category::peer_log | lt::alert_category::block_progress | lt::alert_category::connect |
              lt::alert_category::peer;
  p.set_int(lt::settings_pack::alert_mask, alerts);
  p.set_int(lt::settings_pack::alert_queue_size, 100000);
  p.set_str(lt::settings_pack::peer_fingerprint, "-VX0100-");
  p.set_str(lt::settings_pack::user_agent, "vornex/0.1.0");
  p.set_str(lt::settings_pack::listen_interfaces, interfaces(s, 0));
  p.set_bool(lt::settings_pack::enable_dht, s.dht);
  p.set_bool(lt::settings_pack::enable_lsd, false);
  p.set_bool(lt::settings_pack::enable_upnp, false);
  p.set_bool(lt::settings_pack::enable_natpmp, false);
  // Download only: no unchoke slot, no allowed-fast pieces, and the local
  // peer class (set after start) follows the slots too.
  p.set_int(lt::settings_pack::unchoke_slots_limit, 0);
  p.set_int(lt::settings_pack::allowed_fast_set_size, 0);
  p.set_int(lt::settings_pack::choking_algorithm, lt::settings_pack::fixed_slots_choker);
  // A finished torrent (all files skipped) would otherwise drop its seeds.
  p.set_bool(lt::settings_pack::close_redundant_connections, false);
  p.set_bool(lt::settings_pack::announce_to_all_tiers, true);
  p.set_bool(lt::settings_pack::announce_to_all_trackers, true);
  // We dial peers over TCP. libtorrent tries uTP first and has no TCP-first
  // order; its uTP carries 2-3 MiB/s per peer here (one datagram per
  // syscall, a fixed 1 MiB receive window), which capped a reader to three
  // uncapped seeders at 11 MiB/s against 170 MiB/s over TCP, and a
  // TCP-only peer (aria2, for one) waited for the uTP attempt to time out
  // before its first byte. Peers that dial us over uTP are still accepted.
  p.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  // The stock storage maps each file and reads and writes through the
  // mapping, so every page of a streamed file counts as our resident memory
  // (520 MB after one 512 MiB file), though readers pread the files
  // themselves. With no file small enough to map it uses pread and pwrite on
  // its own disk threads: 37-47 MB at the same rate. A write still completes
  // only once its bytes are in the file.
  p.set_int(lt::settings_pack::mmap_file_size_cutoff, std::numeric_limits<int>::max());
  // A peer's queue of requests is sized in seconds of its rate. Three (the
  // default) kept 170 blocks, 2.7 MiB, waiting at each 1 MiB/s peer: after a
  // seek, peers that do not honour a cancel (aria2) sent all of it before
  // the new position's first block. One second still covers the round trip
  // of distant peers several times over.
  p.set_int(lt::settings_pack::request_queue_time, 1);
  // Below this many pieces owned, libtorrent picks pieces at random,
  // ignoring priorities: a new torrent's first seconds went to pieces far
  // from where the player reads.
  p.set_int(lt::settings_pack::initial_picker_threshold, 0);
  // Parole puts every peer that sent a block of a failed piece on probation:
  // no deadline requests, and only pieces no other peer has blocks of, until
  // a piece it helped with passes. An honest seeder that completed a piece a
  // liar had tainted then may not fetch the piece a reader waits for while
  // the liar has blocks of it. Without parole such a seeder shares the blame
  // of each tainted piece it completes, and libtorrent bans it after four
  // with no passed piece between; the stall watch's last step brings a
  // banned seeder back (stall_watch.hpp). The liar is still found: banned at
  // once when it alone sent a failed piece, and otherwise by the smart-ban
  // plugin (on by default), which compares each failed block with the piece
  // once it passes.
  p.set_bool(lt::settings_pack::use_parole_mode, false);
  p.set_int(lt::settings_pack::max_retry_port_bind, 0);
  p.set_bool(lt::settings_pack::listen_system_port_fallback, false);
  return p;
}

}  // namespace

Result<TorrentClientPtr> startClient(const ClientSettings& s) {
  auto core = std::make_shared<ClientCore>();
  core->settings = s;
  auto pack = baseSettings(s);
  lt::session_params params(pack);
  params.disk_io_constructor = diskConstructor(core->disk);
  params.extensions.push_back(std::make_shared<SessionPlugin>(core->letGo));

  std::unique_ptr<lt::session> ses;
  try {
    ses = std::make_unique<lt::session>(std::move(params));
  } catch (const std::exception& e) {
    return {nullptr, Error(std::string("p2p: ") + e.what())};
  }

  std::string why;
  auto collect = [&] {
    std::vector<lt::alert*> as;
    ses->pop_alerts(&as);
    for (auto* a : as)
      if (auto* f = lt::alert_cast<lt::listen_failed_alert>(a)) {
        if (why.empty()) why = f->message();
      }
  };

  int port = 0;
  try {
    // Port 0 gives each address a port of its own; the one we report must
    // serve every address and protocol, so the first is bound everywhere.
    port = ses->listen_port();
    collect();
    if (port != 0) {
      why.clear();
      auto again = lt::settings_pack();
      again.set_str(lt::settings_pack::listen_interfaces, interfaces(s, port));
      ses->apply_settings(std::move(again));
      port = ses->listen_port();  // runs after the re-listen on the network thread
      collect();
    }
    if (port == 0 || !ses->is_listening() || !why.empty()) {
      if (why.empty()) why = "no peer socket could be bound";
      ses.reset();
      return {nullptr, Error("p2p: listen: " + why)};
    }
    auto pc = ses->get_peer_class(lt::session::local_peer_class_id);
    pc.ignore_unchoke_slots = false;
    ses->set_peer_class(lt::session::local_peer_class_id, pc);
  } catch (const std::exception& e) {
    ses.reset();
    return {nullptr, Error(std::string("p2p: ") + e.what())};
  }

  core->ses = std::move(ses);
  core->pool = std::make_shared<Pool>(3);
  core->pump = std::thread([c = core.get()] { c->runPump(); });
  return {makeClient(core), {}};
}

}  // namespace p2p::ltclient
