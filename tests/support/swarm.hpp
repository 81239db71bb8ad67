#pragma once
// A swarm of real BitTorrent peers on loopback, for tests and benchmarks.
//
//   vtest::LoopbackSwarm swarm;                       // temp folder + opentracker
//   auto& t = swarm.makeRandomTorrent("a.bin", 32 << 20, 16);
//   swarm.addAria2Seeder(t);                          // returns once the tracker counts it
//   swarm.addTransmissionSeeder(t, {.uploadKiB = 512});
//   std::string magnet = t.magnet(swarm.httpAnnounce());
//
// Run it inside a private network namespace whose only interface is loopback:
//   unshare -n sh -c 'ip link set lo up; exec ./swarm_tests'
// Every peer gets its own address 127.0.0.N (N = 2, 3, ... in order of
// creation, never reused within one swarm), so 127.0.0.1 stays free for the
// code under test. The tracker listens on 127.0.0.1, HTTP and UDP on one port.
// Every child is stopped by PID in the destructors (seeders first, then the
// tracker) and the temp folder is removed.
//
// Waiting: a seeder counts as "announced" once the tracker's scrape shows at
// least as many seeds for its torrent as the swarm has running seeders of it.
// That is a count, not an identity: a seeder killed with SIGKILL stays in the
// tracker's list (it never sent "stopped"), so stop() asks it to quit first.
// All waits are bounded and throw std::runtime_error on timeout, quoting the
// end of the child's log (each child logs into its own folder under dir()).
//
// What the peers are like here (2 shared cores, loopback), for tests that time
// nothing but must pick sensible bounds:
// - aria2 seeder: counted by the tracker ~1 s after start; serves a libtorrent
//   or aria2 leecher at tens of MB/s (64 MiB in ~5 s, metadata included).
// - transmission seeder: counted ~1-2 s after start (after its check). Its
//   first block to a new peer came 6-10 s after connecting (it seems to
//   unchoke on its 10 s rechoke tick), then ~3-5 MB/s to one leecher (64 MiB
//   in ~23 s over TCP). With uTP on, the same download took 17 s to 63 s,
//   and once stalled past 120 s: leave uTP off unless it is the point.
// - aria2 speaks TCP only and uses UDP trackers only with its DHT on (off
//   here): give aria2 peers the HTTP announce URL.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/media.hpp"
#include "tests/support/subprocess.hpp"

namespace vtest {

struct TorrentFile {
  std::string path;  // relative to Torrent::dataDir, "/"-separated, starts with the torrent's name
  uint64_t size = 0;
  uint64_t offset = 0;  // in the torrent's concatenated data
};

struct Torrent {
  std::string name;         // the torrent's name: the file, or the top folder of a multi-file torrent
  std::string torrentPath;  // the .torrent file
  std::string dataDir;      // the folder that holds `name`: a seeder's download folder
  std::string infoHash;     // v1, 40 lowercase hex digits
  int pieceSize = 0;
  int numPieces = 0;
  uint64_t totalSize = 0;
  // Random content: a single file holds randomBytes(seed, ...); in a multi-file
  // torrent, the i-th FileSpec holds randomBytes(seed + i, ...). 0 otherwise.
  uint64_t seed = 0;
  std::vector<TorrentFile> files;  // in the torrent's order

  std::string contentPath() const { return dataDir + "/" + name; }
  std::string filePath(size_t i) const { return dataDir + "/" + files.at(i).path; }
  // magnet:?xt=urn:btih:<ih>[&dn=<name>][&tr=<tracker>] (values percent-encoded)
  std::string magnet(const std::string& tracker = "", bool withName = false) const;
};

// Makes a .torrent of `content` (a file or a folder) with mktorrent: piece size
// 2^pieceLog2, one tier per announce URL (in order). Reads it back with libtorrent
// for the info hash and the file list. dataDir is the folder containing `content`.
Torrent makeTorrentFile(const std::string& content, const std::string& torrentOut, int pieceLog2,
                        const std::vector<std::string>& announce);
// v1 info hash (40 lowercase hex) of any .torrent file.
std::string infoHashOf(const std::string& torrentPath);

// Percent-encodes every byte outside [A-Za-z0-9-._~].
std::string urlEncode(std::string_view s);
// Binds port 0 on `address` (TCP, and UDP too when both) and returns the port
// the kernel chose; the socket is closed again, so a caller retries on a clash.
uint16_t freePort(const std::string& address = "127.0.0.1", bool tcpAndUdp = false);
// Minimal HTTP/1.0 GET to host:port; the body, or nullopt on any failure/timeout.
std::optional<std::string> httpGet(const std::string& host, uint16_t port, const std::string& target,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
// True when something accepts TCP connections on address:port.
bool tcpAccepting(const std::string& address, uint16_t port);

// opentracker (Debian build: serves whitelisted info hashes only).
class Tracker {
 public:
  // Starts it on 127.0.0.1 with a free port; `dir` holds the whitelist (chroot
  // target) and the log. Throws when it does not answer within 10 s.
  explicit Tracker(const std::string& dir);
  ~Tracker();
  Tracker(const Tracker&) = delete;

  // Adds info hashes to the whitelist and returns once the tracker accepts them
  // (SIGHUP makes Debian's opentracker reload the list).
  void allow(const std::vector<std::string>& infoHashes);
  uint16_t port() const { return port_; }
  std::string httpAnnounce() const;  // http://127.0.0.1:<port>/announce
  std::string udpAnnounce() const;   // udp://127.0.0.1:<port>/announce
  bool running() { return proc_.running(); }
  pid_t pid() const { return proc_.pid(); }

  struct Counts {
    int complete = 0, incomplete = 0, downloaded = 0;  // seeds, leechers, completed downloads
  };
  // Counts for one torrent (zeros when unknown to the tracker); nullopt when unreachable.
  std::optional<Counts> scrape(const std::string& infoHash);
  // Waits until at least `seeds` seeds are counted; false on timeout.
  bool waitSeeds(const std::string& infoHash, int seeds, std::chrono::milliseconds timeout);

 private:
  bool accepts(const std::string& infoHash);
  std::string dir_;
  uint16_t port_ = 0;
  std::vector<std::string> allowed_;
  Subprocess proc_;
};

struct SeederOptions {
  // Default member initializers everywhere so that designated initializers
  // ({.uploadKiB = 512}) compile without -Wmissing-field-initializers noise.
  std::string address = "";  // "" = the swarm's next 127.0.0.N
  int uploadKiB = 0;      // upload cap in KiB/s; 0 = none
  bool utp = false;       // transmission only (aria2 speaks TCP only)
  std::string dataDir = "";  // "" = the torrent's own dataDir (shared by seeders; they only read it)
  // start() returns once the tracker counts it as a seed, and throws at once
  // when its data fails the hash check. false: returns once it runs, whatever
  // its data (a partial peer then downloads like any leecher).
  bool waitAnnounced = true;
};

class LoopbackSwarm;

// One seeding client process seeding one torrent.
class Seeder {
  friend class LoopbackSwarm;

 public:
  virtual ~Seeder();
  Seeder(const Seeder&) = delete;

  // Launches the client (after a hash check of the data) and, when
  // waitAnnounced, returns once the tracker counts it. Throws on failure.
  void start();
  // A graceful signal (so that it tells the tracker it leaves: SIGINT for
  // aria2, SIGTERM for transmission), SIGKILL after 10 s; reaped.
  void stop();
  void restart() {
    stop();
    start();
  }
  bool running() { return proc_.running(); }
  pid_t pid() const { return proc_.pid(); }
  const std::string& address() const { return opt_.address; }
  uint16_t peerPort() const { return peerPort_; }
  const Torrent& torrent() const { return torrent_; }
  const std::string& logPath() const { return log_; }
  const std::string& kind() const { return kind_; }  // "aria2" or "transmission"

 protected:
  Seeder(LoopbackSwarm& swarm, const Torrent& t, SeederOptions opt, std::string kind);
  virtual void launch() = 0;  // starts proc_ and returns once the client is ready to announce
  std::chrono::milliseconds checkTimeout() const;  // scaled with the torrent's size
  [[noreturn]] void failWithLog(const std::string& what);

  LoopbackSwarm& swarm_;
  Torrent torrent_;
  SeederOptions opt_;
  uint16_t peerPort_ = 0;
  std::string kind_;
  int stopSignal_ = SIGTERM;
  std::string dir_;  // the seeder's own folder (config, logs)
  std::string log_;
  Subprocess proc_;
};

// aria2c: -V --check-integrity, seeds forever, DHT/LPD/PEX/IPv6 off, bound to
// its address, --stop-with-process so it never outlives the test process.
class Aria2Seeder : public Seeder {
 public:
  Aria2Seeder(LoopbackSwarm& swarm, const Torrent& t, SeederOptions opt);

 protected:
  void launch() override;
};

// transmission-daemon 3.00 in the foreground with a fresh config folder on
// every start (it would otherwise keep old torrents and peer bans). The torrent
// is added paused, verified, then started, so its first announce already says
// "seed". Peer and RPC sockets are bound to its address; DHT, LPD, PEX and port
// mapping off; uTP only when asked.
class TransmissionSeeder : public Seeder {
 public:
  TransmissionSeeder(LoopbackSwarm& swarm, const Torrent& t, SeederOptions opt);
  // transmission-remote against this daemon (e.g. {"-t", "1", "-i"}).
  RunResult remote(const std::vector<std::string>& args);
  uint16_t rpcPort() const { return rpcPort_; }

 protected:
  void launch() override;

 private:
  uint16_t rpcPort_ = 0;
  int generation_ = 0;
};

class LoopbackSwarm {
 public:
  LoopbackSwarm();   // a temp folder and a running tracker
  ~LoopbackSwarm();  // seeders, then the tracker, then the folder
  LoopbackSwarm(const LoopbackSwarm&) = delete;

  const std::string& dir() const { return tmp_.path(); }
  Tracker& tracker() { return *tracker_; }
  std::string httpAnnounce() const { return tracker_->httpAnnounce(); }
  std::string udpAnnounce() const { return tracker_->udpAnnounce(); }

  // Torrents live in dir()/data/<k>/<name>; their .torrent in dir()/torrents/.
  // Every torrent is whitelisted at once and announces to HTTP, then UDP
  // (separate tiers) unless `announce` is given. References stay valid for the
  // swarm's life.
  const Torrent& makeRandomTorrent(const std::string& name, uint64_t size, int pieceLog2 = 16,
                                   uint64_t seed = 1, std::vector<std::string> announce = {});
  const Torrent& makeVideoTorrent(const std::string& name, const VideoOptions& video = {},
                                  int pieceLog2 = 16, std::vector<std::string> announce = {});
  struct FileSpec {
    std::string path = "";  // inside the torrent's folder, may contain "/"
    uint64_t size = 0;     // random bytes (seed + index) when copyFrom is empty
    std::string copyFrom = "";  // else a copy of this file (e.g. a video from makeVideo)
  };
  const Torrent& makeMultiFileTorrent(const std::string& name, const std::vector<FileSpec>& files,
                                      int pieceLog2 = 16, uint64_t seed = 1,
                                      std::vector<std::string> announce = {});
  // A torrent of content the test made itself (moved under the swarm's data folder).
  const Torrent& addContent(const std::string& contentPath, int pieceLog2,
                            std::vector<std::string> announce = {});

  Seeder& addAria2Seeder(const Torrent& t, SeederOptions opt = {});
  Seeder& addTransmissionSeeder(const Torrent& t, SeederOptions opt = {});
  const std::vector<std::unique_ptr<Seeder>>& seeders() const { return seeders_; }

  // The next unused loopback address 127.0.0.N (N >= 2), for seeders and
  // leechers alike.
  std::string nextAddress();
  // Running seeders of a torrent, as the tracker should count them.
  int runningSeeders(const std::string& infoHash);

 private:
  std::string newDataDir();
  void startLast();
  const Torrent& finish(const std::string& content, int pieceLog2, std::vector<std::string> announce,
                        uint64_t seed);

  TempDir tmp_;
  std::unique_ptr<Tracker> tracker_;
  std::deque<Torrent> torrents_;
  std::vector<std::unique_ptr<Seeder>> seeders_;
  int nextHost_ = 2;
  int nextData_ = 0;
};

// Downloads with an aria2c leecher bound to `address` (DHT/LPD/PEX off, no
// seeding afterwards) into `dir`. `uri` is a magnet link or a .torrent path.
// Returns the run's result; the download is complete when status.code == 0.
RunResult aria2Download(const std::string& uri, const std::string& dir, const std::string& address,
                        std::chrono::milliseconds timeout);

}  // namespace vtest
