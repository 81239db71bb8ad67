#pragma once
// In-process BitTorrent peers for the client's tests: torrents made from
// random data and libtorrent seeders on their own loopback addresses; the
// tracker that knows them is vtest::Tracker (swarm.hpp). Every session here
// has DHT, LSD, UPnP and NAT-PMP off and binds to 127.0.0.0/8 only.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>


namespace vtest::ltseed {

struct FileSpec {
  std::string path;  // inside the torrent; "" for a single-file torrent
  std::int64_t size = 0;
};

struct MadeTorrent {
  std::string dataDir;  // the folder that holds the torrent's name
  std::string name;
  std::shared_ptr<const libtorrent::torrent_info> info;
  std::string bytes;  // the .torrent file
  std::array<std::uint8_t, 20> ih{};
  std::string ihHex;
};

// Fills a file with pseudo-random bytes quickly (seeded, reproducible).
void writeRandomFile(const std::string& path, std::int64_t size, std::uint64_t seed);

// Makes dataDir/name (a file, or a folder of files) and a v1-only torrent of
// it (no pad files). pieceLength 0 lets libtorrent choose.
MadeTorrent makeTorrent(const std::string& dataDir, const std::string& name, const std::vector<FileSpec>& files,
                        int pieceLength = 0, std::uint64_t seed = 1);

// The torrent in `bytes` (a .torrent file's contents), whose data lies in
// dataDir. Throws when libtorrent refuses it.
MadeTorrent readTorrent(const std::string& dataDir, std::string bytes);

// A torrent whose info dictionary is given raw (bencoded): for hostile names.
// Data for it is made by the seeder helper from the file list libtorrent reads.
MadeTorrent makeRawTorrent(const std::string& dataDir, const std::string& infoBencoded);

// Bencoding helpers for raw info dictionaries.
std::string bstr(const std::string& s);

struct SeedOptions {
  std::string ip = "127.0.0.2";
  std::int64_t uploadLimit = 0;  // bytes/s on the local peer class; 0 = none
  bool corrupt = false;          // serve a copy with changed bytes
  bool seed = true;              // false: a plain leecher with no data
  // Which requests (piece, offset in it) it answers; the others it keeps
  // for good, sending neither the block nor a reject. Empty: all of them.
  std::function<bool(int piece, int start)> answers = nullptr;
};

class LtSeeder {
 public:
  LtSeeder(const MadeTorrent& t, const SeedOptions& o, const std::string& scratch);
  ~LtSeeder();
  int port() const { return port_; }
  std::string endpoint() const { return opt_.ip + ":" + std::to_string(port_); }
  libtorrent::torrent_handle handle() const { return h_; }
  libtorrent::session& session() { return *ses_; }
  void addTracker(const std::string& url);
  void connect(const std::string& ip, int port);
  std::int64_t uploaded();
  std::int64_t downloaded();
  // When the torrent was handed to the session, after its start-up.
  std::chrono::steady_clock::time_point addedAt() const { return addedAt_; }

 private:
  SeedOptions opt_;
  std::unique_ptr<libtorrent::session> ses_;
  libtorrent::torrent_handle h_;
  int port_ = 0;
  std::chrono::steady_clock::time_point addedAt_;
};

}  // namespace vtest::ltseed
