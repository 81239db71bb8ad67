/*
 * Builds torrents over reproducible pseudo-random data and runs in-process libtorrent sessions
 * that serve or fetch them. Both torrent makers end in readTorrent, so the name and info hash come
 * from parsing the finished bytes. makeTorrent lets libtorrent hash files already on disk, while
 * makeRawTorrent wraps a hand-written info head and writes its files last, at the paths libtorrent
 * derives from it. An LtSeeder then takes the resulting MadeTorrent, picks a data folder according
 * to its options and owns one session for its whole life.
 */
#include "p2p/hex.hpp"
#include "tests/support/swarm_ltseed.hpp"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/peer_class.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_flags.hpp>
#include <libtorrent/torrent_status.hpp>

namespace fs = std::filesystem;
namespace lt = libtorrent;

namespace vtest::ltseed {

namespace {

std::string hexOf(const char* d, std::size_t n) { return p2p::hexEncode(d, n); }

// A xorshift generator: next() is a pure function of s, so equal states give equal words on every
// run.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

// Writes size pseudo-random bytes from a stream seeded by seed, continuing
// at stream offset start (the stream is the same whatever the split).
void fillRandom(char* out, std::int64_t n, std::uint64_t seed, std::int64_t start) {
  // One 8-byte word per 8 stream bytes: word k = mix(seed, k).
  for (std::int64_t i = 0; i < n;) {
    // With start 5 and n 10, the first round has word 0, skip 5 and take 3; the second has pos 8,
    // word 1, skip 0 and take 7.
    std::int64_t pos = start + i;
    std::uint64_t k = static_cast<std::uint64_t>(pos / 8);
    // The state depends only on seed and word index, never on earlier calls, which is what lets a
    // stream be cut at any offset.
    Rng r{(seed * 0x9E3779B97F4A7C15ull) ^ (k * 0xBF58476D1CE4E5B9ull) ^ 0x94D049BB133111EBull};
    r.next();
    std::uint64_t w = r.next();
    int skip = static_cast<int>(pos % 8);
    int take = static_cast<int>(std::min<std::int64_t>(8 - skip, n - i));
    std::memcpy(out + i, reinterpret_cast<char*>(&w) + skip, static_cast<std::size_t>(take));
    i += take;
  }
}

// Goes through a 1 MiB buffer, so memory use stays flat: 2.5 MiB takes writes of 1, 1 and 0.5 MiB.
// Size 0 still creates an empty file.
void writeStream(const std::string& path, std::int64_t size, std::uint64_t seed, std::int64_t start) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  std::vector<char> buf(1 << 20);
  for (std::int64_t done = 0; done < size;) {
    auto n = std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), size - done);
    fillRandom(buf.data(), n, seed, start + done);
    f.write(buf.data(), n);
    done += n;
  }
}

lt::settings_pack quietSettings(const std::string& ip) {
  lt::settings_pack p;
  // Port 0 lets the system choose, so several sessions can run without agreeing on ports; the
  // LtSeeder constructor reads the result back.
  p.set_str(lt::settings_pack::listen_interfaces, ip + ":0");
  // Outgoing connections leave from the same address, so other peers see this one under a single
  // IP.
  p.set_str(lt::settings_pack::outgoing_interfaces, ip);
  p.set_bool(lt::settings_pack::enable_dht, false);
  p.set_bool(lt::settings_pack::enable_lsd, false);
  p.set_bool(lt::settings_pack::enable_upnp, false);
  p.set_bool(lt::settings_pack::enable_natpmp, false);
  p.set_int(lt::settings_pack::alert_mask, lt::alert_category::error);
  p.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  p.set_int(lt::settings_pack::min_reconnect_time, 1);
  return p;
}

// Swallows the requests a seeder is not to answer: libtorrent then neither
// sends the block nor rejects it.
struct Withholding final : lt::plugin {
  using Answers = std::function<bool(int, int)>;
  // One per connection. The predicate gets the piece index and the byte offset within that piece,
  // so with 16 KiB blocks the second block arrives as 16384.
  struct Peer final : lt::peer_plugin {
    explicit Peer(Answers a) : answers(std::move(a)) {}
    bool on_request(const lt::peer_request& r) override {
      return !answers(static_cast<int>(r.piece), r.start);
    }
    Answers answers;
  };
  struct Torrent final : lt::torrent_plugin {
    explicit Torrent(Answers a) : answers(std::move(a)) {}
    std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle&) override {
      return std::make_shared<Peer>(answers);
    }
    Answers answers;
  };
  // The predicate is copied down from session to torrent to peer. Anything it captures by
  // reference must outlive the session.
  explicit Withholding(Answers a) : answers(std::move(a)) {}
  std::shared_ptr<lt::torrent_plugin> new_torrent(const lt::torrent_handle&, lt::client_data_t) override {
    return std::make_shared<Torrent>(answers);
  }
  Answers answers;
};

}  // namespace

void writeRandomFile(const std::string& path, std::int64_t size, std::uint64_t seed) { writeStream(path, size, seed, 0); }

// Bencodes a byte string: "abc" becomes "3:abc". The length counts bytes, so binary hashes with
// zero bytes pass through intact.
std::string bstr(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

MadeTorrent readTorrent(const std::string& dataDir, std::string bytes) {
  MadeTorrent t;
  t.dataDir = dataDir;
  t.bytes = std::move(bytes);
  lt::error_code ec;
  auto ti = std::make_shared<lt::torrent_info>(t.bytes.data(), static_cast<int>(t.bytes.size()), ec);
  if (ec) throw std::runtime_error("bad torrent: " + ec.message());
  t.info = ti;
  t.name = ti->name();
  auto h = ti->info_hashes().v1;
  std::copy(h.begin(), h.end(), t.ih.begin());
  t.ihHex = hexOf(h.data(), h.size());
  return t;
}

MadeTorrent makeTorrent(const std::string& dataDir, const std::string& name, const std::vector<FileSpec>& files,
                        int pieceLength, std::uint64_t seed) {
  lt::file_storage fst;
  std::int64_t at = 0;
  for (auto& f : files) {
    // An empty path makes the file itself carry the torrent's name; otherwise the name is the top
    // folder.
    auto rel = f.path.empty() ? name : name + "/" + f.path;
    // The offset carries on from file to file, so the files joined in order form one unbroken
    // stream of this seed.
    writeStream(dataDir + "/" + rel, f.size, seed, at);
    at += f.size;
    fst.add_file(rel, f.size);
  }
  lt::create_torrent ct(fst, pieceLength, lt::create_torrent::v1_only);
  // Reads the files back from dataDir, so they must all be written by now.
  lt::set_piece_hashes(ct, dataDir);
  std::string bytes;
  lt::bencode(std::back_inserter(bytes), ct.generate());
  return readTorrent(dataDir, std::move(bytes));
}

MadeTorrent makeRawTorrent(const std::string& dataDir, const std::string& infoHead) {
  // infoHead: the bencoded keys that sort before "piece length", among them
  // the file list. Sizes are read back from a first parse with dummy hashes.
  const int pl = 16384;
  // Inserts infoHead verbatim, so unusual paths or keys in it reach the parser exactly as given.
  auto build = [&](const std::string& pieces) {
    return "d4:infod" + infoHead + "12:piece lengthi" + std::to_string(pl) + "e6:pieces" + bstr(pieces) + "ee";
  };
  lt::error_code ec;
  std::string probe = build(std::string(20, '\0'));
  lt::bdecode_node n;
  // Total size from the head: parse a throwaway dictionary with enough hashes.
  std::int64_t total = 0;
  {
    // The decoded nodes point into probe, which therefore has to stay alive and unchanged while
    // they are read. Decoding checks only the syntax, so one dummy hash is enough.
    auto d = lt::bdecode(probe, ec);
    if (ec) throw std::runtime_error("bad info head: " + ec.message());
    auto info = d.dict_find_dict("info");
    if (auto len = info.dict_find_int("length")) total = len.int_value();
    if (auto fl = info.dict_find_list("files"))
      for (int i = 0; i < fl.list_size(); ++i) total += fl.list_at(i).dict_find_int_value("length");
  }
  std::string stream(static_cast<std::size_t>(total), '\0');
  fillRandom(stream.data(), total, 7, 0);
  std::string pieces;
  for (std::int64_t o = 0; o < total; o += pl) {
    // The last piece may be short: a total of 20000 gives pieces of 16384 and 3616 bytes, hence 40
    // bytes of hashes.
    auto h = lt::hasher(stream.data() + o, static_cast<int>(std::min<std::int64_t>(pl, total - o))).final();
    pieces.append(h.data(), 20);
  }
  auto t = readTorrent(dataDir, build(pieces));
  // The seeder's data at libtorrent's own (cleaned) places.
  const auto& fst = t.info->files();
  for (auto i : fst.file_range()) {
    if (fst.file_flags(i) & lt::file_storage::flag_symlink) continue;  // the seeder makes its own link
    auto p = fst.file_path(i, dataDir);
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(stream.data() + fst.file_offset(i), fst.file_size(i));
  }
  return t;
}

LtSeeder::LtSeeder(const MadeTorrent& t, const SeedOptions& o, const std::string& scratch) : opt_(o) {
  std::string save = t.dataDir;
  if (o.corrupt) {
    save = scratch + "/corrupt-" + o.ip;
    // fs::copy without an overwrite option fails on existing files, so a copy left by an earlier
    // seeder on this address has to go first.
    fs::remove_all(save);
    fs::create_directories(save);
    fs::copy(t.dataDir + "/" + t.name, save + "/" + t.name, fs::copy_options::recursive);
    // Change one byte in every piece: each one then fails its check.
    const auto& fst = t.info->files();
    for (auto i : fst.file_range()) {
      auto p = fst.file_path(i, save);
      std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
      for (std::int64_t off = 0; off < fst.file_size(i); off += t.info->piece_length()) {
        f.seekg(off);
        char c = 0;
        f.read(&c, 1);
        // XOR with a nonzero value changes any byte, whatever it held: 0x00 becomes 0x5a.
        c = static_cast<char>(c ^ 0x5a);
        // The read moved the file position on by one, and a file stream needs a seek between
        // reading and writing anyway.
        f.seekp(off);
        f.write(&c, 1);
      }
    }
  } else if (!o.seed) {
    save = scratch + "/leech-" + o.ip;
    fs::create_directories(save);
  }
  auto pack = quietSettings(o.ip);
  // In seed mode a seeder checks each piece the first time a peer asks for
  // it and stops seeding a bad one; a liar must not look at what it sends.
  if (o.corrupt) pack.set_bool(lt::settings_pack::disable_hash_checks, true);
  lt::session_params sp(std::move(pack));
  // Registered before the session exists, so the torrent and its connections all get the hook.
  if (o.answers) sp.extensions.push_back(std::make_shared<Withholding>(o.answers));
  ses_ = std::make_unique<lt::session>(std::move(sp));
  if (o.uploadLimit > 0) {
    // libtorrent puts loopback peers in its local class, which the session-wide rate limits do not
    // cover. The limit is in bytes per second, shared by the peers of the class.
    auto pc = ses_->get_peer_class(lt::session::local_peer_class_id);
    pc.upload_limit = static_cast<int>(o.uploadLimit);
    ses_->set_peer_class(lt::session::local_peer_class_id, pc);
  }
  lt::add_torrent_params p;
  p.ti = std::make_shared<lt::torrent_info>(*t.info);
  p.save_path = save;
  // Both flags are on by default; clearing them starts the torrent at once and keeps libtorrent's
  // queue from pausing it.
  p.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
  // Seed mode takes the files as complete without an initial check, so even a corrupt copy is
  // offered as a full seed.
  if (o.seed) p.flags |= lt::torrent_flags::seed_mode;
  addedAt_ = std::chrono::steady_clock::now();
  h_ = ses_->add_torrent(std::move(p));
  port_ = ses_->listen_port();
  // Throwing here skips the destructor, but ses_ is already a constructed member and still gets
  // released.
  if (port_ == 0) throw std::runtime_error("seeder could not listen on " + o.ip);
}

// Destroying the session blocks until libtorrent has shut down, so the answers predicate is not
// called after this.
LtSeeder::~LtSeeder() { ses_.reset(); }

void LtSeeder::addTracker(const std::string& url) {
  h_.add_tracker(lt::announce_entry(url));
  // Announces now instead of waiting for the next scheduled announce.
  h_.force_reannounce();
}

void LtSeeder::connect(const std::string& ip, int port) {
  // Only queues the attempt: returning does not mean the peer is connected. Text that is not an IP
  // address throws.
  h_.connect_peer({lt::make_address(ip), static_cast<std::uint16_t>(port)});
}

// Counts payload only, without protocol overhead. status() waits for the session's network thread
// to reply.
std::int64_t LtSeeder::uploaded() { return h_.status().total_payload_upload; }
std::int64_t LtSeeder::downloaded() { return h_.status().total_payload_download; }

}  // namespace vtest::ltseed
