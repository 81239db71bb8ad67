/*
 * Builds a BitTorrent swarm on loopback for tests: content is generated or taken in, packed by
 * mktorrent, whitelisted at a private opentracker and served by real aria2 or transmission
 * clients. LoopbackSwarm owns the tracker, the torrents and the seeders, and each way of making a
 * torrent ends in finish(), which whitelists the info hash before a seeder can be added for it.
 * Seeder::start() runs the client's own launch() and then waits until the tracker counts as many
 * seeds as the swarm has running. The clients are watched from outside, through logs, ports, RPC
 * and scrapes. A seeder that fails to start is stopped, and the end of its log goes into the
 * exception.
 */
#include "tests/support/swarm.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <libtorrent/torrent_info.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace vtest {
namespace {

// Gives the last max bytes of a log for error messages: of 10000 bytes with max 3000, those from
// 7000 on. A log whose size cannot be read yields a placeholder, so a client that died before
// creating it still gets its own error reported.
std::string readTail(const std::string& path, size_t max = 3000) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return "(no log at " + path + ")";
  uint64_t from = size > max ? size - max : 0;
  return readFileRange(path, from, max);
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path);
}

void makeDir(const std::string& path, fs::perms perms = fs::perms::owner_all | fs::perms::group_read |
                                                      fs::perms::group_exec | fs::perms::others_read |
                                                      fs::perms::others_exec) {
  fs::create_directories(path);
  // Set explicitly because the mode create_directories gives depends on the umask. Only the last
  // folder of the path gets it, not the parents created on the way.
  fs::permissions(path, perms);
}

// Takes dotted IPv4 only: inet_pton does no lookup, so "localhost" returns false. Port 0 is valid
// here and lets a later bind pick a free one.
bool parseAddress(const std::string& address, uint16_t port, sockaddr_in& sa) {
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  return ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) == 1;
}

// Closes its descriptor at the end of the scope, which covers the many early returns and throws in
// httpGet and freePort. A negative fd is allowed, so a failed socket() or connectTo() can be
// wrapped before it is checked.
struct Sock {
  int fd;
  explicit Sock(int f) : fd(f) {}
  ~Sock() {
    if (fd >= 0) ::close(fd);
  }
};

// Non-blocking connect bounded by `timeout`; the connected socket or -1.
int connectTo(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  sockaddr_in sa;
  if (!parseAddress(host, port, sa)) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
  if (errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  // POLLOUT only tells that the attempt has ended, not how. SO_ERROR holds the outcome, such as
  // ECONNREFUSED when nothing listens on the port.
  int err = 0;
  socklen_t len = sizeof err;
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    ::close(fd);
    return -1;
  }
  // The socket is still non-blocking, so the caller has to poll before it sends or receives, as
  // httpGet does.
  return fd;
}

// A peer id is exactly 20 bytes: the 8 characters of the prefix and 12 random letters. The
// generator is shared between calls without a lock, so calls must not overlap.
std::string peerId() {
  static std::mt19937_64 rng{std::random_device{}()};
  std::string id = "-VT0001-";
  while (id.size() < 20) id += static_cast<char>('a' + rng() % 26);
  return id;
}

// Two digits make one byte, so a 40-digit info hash becomes the 20 raw bytes that announce and
// scrape requests carry. A single digit left over at the end is dropped.
std::string hexToBinary(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The integer after `key` in a bencoded text ("8:completei3e" -> 3), or -1.
long long benInt(const std::string& text, const std::string& key) {
  // The length prefix keeps "complete" from matching inside "incomplete": the search is for
  // "8:completei", which does not occur in "10:incompletei3e".
  std::string k = std::to_string(key.size()) + ":" + key + "i";
  auto at = text.find(k);
  if (at == std::string::npos) return -1;
  return std::atoll(text.c_str() + at + k.size());
}

// A proxy from the environment would swallow tracker requests meant for loopback.
const std::vector<std::string> kNoProxy = {"no_proxy=127.0.0.0/8,localhost", "NO_PROXY=127.0.0.0/8,localhost"};

// Clamped at 0 because poll takes a negative timeout as "wait forever". Past the deadline, poll
// checks once and returns.
std::chrono::milliseconds left(Clock::time_point deadline) {
  return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

// ---- small helpers ----------------------------------------------------------

std::string urlEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Taken as unsigned char because a negative value would be invalid for isalnum and would index
  // hex out of range. Raw bytes work as well as text: '/' is 0x2F, so hex[2] and hex[15] give %2F.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Lets the kernel choose a TCP port and, for tcpAndUdp, tries the same number on UDP while the TCP
// socket still holds it. If UDP has it taken, both sockets close and another port is tried, up to
// 20 times. The port is released on return, so another process may take it before the caller binds
// it.
uint16_t freePort(const std::string& address, bool tcpAndUdp) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    sockaddr_in sa;
    if (!parseAddress(address, 0, sa)) throw std::invalid_argument("freePort: bad address " + address);
    Sock tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t len = sizeof sa;
    if (tcp.fd < 0 || ::bind(tcp.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(tcp.fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      throw std::runtime_error("freePort: cannot bind on " + address + ": " + std::strerror(errno));
    if (!tcpAndUdp) return ntohs(sa.sin_port);
    Sock udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // getsockname has put the chosen port into sa, so this bind asks for that very number rather
    // than for port 0.
    if (udp.fd >= 0 && ::bind(udp.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return ntohs(sa.sin_port);
  }
  throw std::runtime_error("freePort: no port free for TCP and UDP on " + address);
}

// The kernel completes the handshake for a listening socket, so true means that the port is open,
// not that the program behind it has handled anything yet.
bool tcpAccepting(const std::string& address, uint16_t port) {
  int fd = connectTo(address, port, 1s);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Returns the body of a 200 reply, and nullopt for a failed connection, a timeout, another status
// or a reply without a full header. One deadline covers connecting, sending and receiving
// together. The request is HTTP/1.0 because chunked encoding, which belongs to 1.1, is not decoded
// here.
std::optional<std::string> httpGet(const std::string& host, uint16_t port, const std::string& target,
                                   std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  Sock s(connectTo(host, port, timeout));
  if (s.fd < 0) return std::nullopt;
  std::string req = "GET " + target + " HTTP/1.0\r\nHost: " + host + ":" + std::to_string(port) + "\r\n\r\n";
  for (size_t sent = 0; sent < req.size();) {
    pollfd p{s.fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left(deadline).count())) != 1) return std::nullopt;
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error, where SIGPIPE could
    // end the test process.
    ssize_t n = ::send(s.fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return std::nullopt;
    sent += static_cast<size_t>(n);
  }
  std::string resp;
  for (;;) {
    // Stop at Content-Length when given: not every server closes at once.
    auto hdrEnd = resp.find("\r\n\r\n");
    if (hdrEnd != std::string::npos) {
      std::string head = resp.substr(0, hdrEnd);
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The 15 skips "content-length:" itself and the 4 skips the blank line. With hdrEnd = 40 and
      // a length of 90, reading stops once 40 + 4 + 90 = 134 bytes are in.
      auto cl = head.find("content-length:");
      if (cl != std::string::npos &&
          resp.size() >= hdrEnd + 4 + std::strtoull(head.c_str() + cl + 15, nullptr, 10))
        break;
    }
    pollfd p{s.fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left(deadline).count()));
    if (r < 0 && errno == EINTR) continue;
    if (r != 1) return std::nullopt;
    char buf[16384];
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return std::nullopt;
    // The server closed the connection, which is the normal end of a body sent without
    // Content-Length.
    if (n == 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  auto hdrEnd = resp.find("\r\n\r\n");
  if (hdrEnd == std::string::npos || resp.compare(0, 5, "HTTP/") != 0) return std::nullopt;
  auto sp = resp.find(' ');
  if (sp == std::string::npos || resp.compare(sp + 1, 3, "200") != 0) return std::nullopt;
  return resp.substr(hdrEnd + 4);
}

// ---- torrents -----------------------------------------------------------------

std::string Torrent::magnet(const std::string& tracker, bool withName) const {
  std::string m = "magnet:?xt=urn:btih:" + infoHash;
  if (withName) m += "&dn=" + urlEncode(name);
  if (!tracker.empty()) m += "&tr=" + urlEncode(tracker);
  return m;
}

std::string infoHashOf(const std::string& torrentPath) {
  lt::torrent_info ti(torrentPath);  // throws on a broken file
  std::ostringstream os;
  // Prints the v1 hash as 40 hex digits, the form that hexToBinary, the whitelist and the magnet
  // link use.
  os << ti.info_hashes().v1;
  return os.str();
}

Torrent makeTorrentFile(const std::string& content, const std::string& torrentOut, int pieceLog2,
                        const std::vector<std::string>& announce) {
  std::error_code ec;
  fs::remove(torrentOut, ec);  // mktorrent refuses to overwrite
  // -l takes the piece size as a power of two: 18 gives pieces of 256 KiB. -d leaves out the
  // creation date.
  std::vector<std::string> argv = {"mktorrent", "-d", "-l", std::to_string(pieceLog2), "-o", torrentOut};
  for (auto& a : announce) argv.insert(argv.end(), {"-a", a});
  argv.push_back(content);
  RunResult r = run(argv, 600s);
  if (r.timedOut || !r.status.exited || r.status.code != 0)
    throw std::runtime_error("mktorrent failed for " + content + ": " + r.err + r.out);

  // The fields are read back from the file that mktorrent wrote, so they describe what the clients
  // will load rather than what was asked for.
  lt::torrent_info ti(torrentOut);
  Torrent t;
  t.name = ti.name();
  t.torrentPath = torrentOut;
  // The parent folder, because clients append the torrent's own name to their download folder: for
  // /x/0/a.bin this is /x/0. The content path must not end in a slash, or parent_path() would give
  // the content folder itself.
  t.dataDir = fs::path(content).parent_path().string();
  std::ostringstream os;
  os << ti.info_hashes().v1;
  t.infoHash = os.str();
  t.pieceSize = ti.piece_length();
  t.numPieces = ti.num_pieces();
  t.totalSize = static_cast<uint64_t>(ti.total_size());
  const auto& files = ti.files();
  for (auto i : files.file_range()) {
    // Pad files only align the next file to a piece boundary and hold no content. The offsets come
    // from the full layout, so leaving these out does not shift the files after them.
    if (files.pad_file_at(i)) continue;
    t.files.push_back({files.file_path(i), static_cast<uint64_t>(files.file_size(i)),
                       static_cast<uint64_t>(files.file_offset(i))});
  }
  return t;
}

// ---- tracker ------------------------------------------------------------------

Tracker::Tracker(const std::string& dir) : dir_(dir) {
  // opentracker chroots into this folder and then runs as "nobody": the folder
  // and the whitelist must be readable by others.
  makeDir(dir_);
  // Has to exist before the start, since opentracker is given its name with -w. It begins empty,
  // and torrents enter it only through allow().
  writeFile(dir_ + "/whitelist", "");
  // A port found free may be taken before opentracker binds it: then it exits and we retry.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // TCP and UDP must both be free under one number, as -p and -P below get the same port.
    port_ = freePort("127.0.0.1", true);
    SpawnOptions o;
    o.cwd = dir_;
    o.stdoutFile = dir_ + "/opentracker.out";
    o.stderrFile = dir_ + "/opentracker.err";
    std::string p = std::to_string(port_);
    proc_ = Subprocess({"opentracker", "-i", "127.0.0.1", "-p", p, "-P", p, "-d", dir_, "-w", "whitelist",
                        "-A", "127.0.0.1"},
                       o);
    auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline && proc_.running()) {
      // A scrape for a made-up hash tests readiness. A body that starts with "d5:files" shows that
      // a tracker answers, not some other service that took the port first.
      auto body = httpGet("127.0.0.1", port_, "/scrape?info_hash=" + urlEncode(std::string(20, 'x')), 1s);
      if (body && body->rfind("d5:files", 0) == 0) return;
      std::this_thread::sleep_for(20ms);
    }
    // Reached when the process has exited or gave no good answer within 10 s. For a child that
    // running() has already reaped, kill() does nothing.
    proc_.kill();
  }
  throw std::runtime_error("opentracker did not start: " + readTail(dir_ + "/opentracker.err"));
}

Tracker::~Tracker() = default;  // the Subprocess SIGKILLs it: its state is worthless after a test

std::string Tracker::httpAnnounce() const { return "http://127.0.0.1:" + std::to_string(port_) + "/announce"; }
std::string Tracker::udpAnnounce() const { return "udp://127.0.0.1:" + std::to_string(port_) + "/announce"; }

bool Tracker::accepts(const std::string& infoHash) {
  // "stopped" skips the whitelist check, so ask as a leecher and leave again.
  std::string base = "/announce?info_hash=" + urlEncode(hexToBinary(infoHash)) + "&peer_id=" + peerId() +
                     "&port=1&uploaded=0&downloaded=0&left=1&compact=1";
  // Both requests share base and with it the peer id, so the second removes the very peer that the
  // first added. left=1 makes it a leecher, which keeps the probe out of the seed count that
  // waitSeeds reads.
  auto body = httpGet("127.0.0.1", port_, base + "&event=started", 2s);
  if (!body) return false;
  httpGet("127.0.0.1", port_, base + "&event=stopped", 2s);
  // A tracker reports a refusal inside an ordinary reply, so getting a body is not enough to tell
  // that the torrent is accepted.
  return body->find("failure reason") == std::string::npos;
}

// Adds the hashes to allowed_, writes the whole list anew and returns only when the tracker
// accepts each new hash. Earlier hashes have to be written again because the file replaces the
// former one. Throws if opentracker ends or has not taken the list after about 10 s.
void Tracker::allow(const std::vector<std::string>& infoHashes) {
  for (auto& ih : infoHashes) allowed_.push_back(ih);
  std::string text;
  for (auto& ih : allowed_) text += ih + "\n";
  // Replaced in one step so that a reload never reads half a list.
  writeFile(dir_ + "/whitelist.new", text);
  // Done before the rename, so that opentracker, running as "nobody", does not meet a list it
  // cannot read.
  fs::permissions(dir_ + "/whitelist.new",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  fs::rename(dir_ + "/whitelist.new", dir_ + "/whitelist");
  auto deadline = Clock::now() + 10s;
  for (int round = 0; Clock::now() < deadline; ++round) {
    if (!proc_.running()) break;
    // Debian's opentracker reloads its whitelist on SIGHUP; repeated in case
    // the first one came before its signal thread was ready.
    if (round % 10 == 0) proc_.signal(SIGHUP);
    std::this_thread::sleep_for(50ms);
    bool all = true;
    // The && stops the announces at the first refusal of a round. Only the new hashes are asked
    // for, and an empty list passes on the first round.
    for (auto& ih : infoHashes) all = all && accepts(ih);
    if (all) return;
  }
  throw std::runtime_error("opentracker did not take the new whitelist: " + readTail(dir_ + "/opentracker.err"));
}

std::optional<Tracker::Counts> Tracker::scrape(const std::string& infoHash) {
  auto body = httpGet("127.0.0.1", port_, "/scrape?info_hash=" + urlEncode(hexToBinary(infoHash)), 2s);
  if (!body || body->rfind("d5:files", 0) != 0) return std::nullopt;
  Counts c;
  // benInt returns -1 for a missing key and this turns it into 0, so a torrent without an entry
  // reads as having no peers. nullopt is kept for a tracker that gave no valid reply.
  c.complete = static_cast<int>(std::max(0LL, benInt(*body, "complete")));
  c.incomplete = static_cast<int>(std::max(0LL, benInt(*body, "incomplete")));
  c.downloaded = static_cast<int>(std::max(0LL, benInt(*body, "downloaded")));
  return c;
}

bool Tracker::waitSeeds(const std::string& infoHash, int seeds, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // The loop scrapes at least once, even with a timeout of 0. A failed scrape counts as "not yet"
  // and is tried again.
  do {
    auto c = scrape(infoHash);
    if (c && c->complete >= seeds) return true;
    std::this_thread::sleep_for(50ms);
  } while (Clock::now() < deadline);
  return false;
}

// ---- seeders ------------------------------------------------------------------

Seeder::Seeder(LoopbackSwarm& swarm, const Torrent& t, SeederOptions opt, std::string kind)
    : swarm_(swarm), torrent_(t), opt_(std::move(opt)), kind_(std::move(kind)) {
  // Without a folder of its own, a seeder serves the files the torrent was made from, so several
  // seeders may share them.
  if (opt_.dataDir.empty()) opt_.dataDir = torrent_.dataDir;
  // The folder is named by kind and address, so two seeders of one kind need different addresses
  // to keep their logs apart.
  dir_ = swarm_.dir() + "/peers/" + kind_ + "-" + opt_.address;
  makeDir(dir_);
}

Seeder::~Seeder() = default;  // the Subprocess SIGKILLs a client still running

// A base of 60 s plus one second for each full 10 MiB: a 1 GiB torrent gets 60 + 102 = 162 s.
std::chrono::milliseconds Seeder::checkTimeout() const {
  // The hash check reads everything; a busy shared machine does ~10 MB/s at worst.
  return 60s + std::chrono::seconds(torrent_.totalSize / (10 << 20));
}

// Builds the message before stop(), so that the client's shutdown lines do not push the cause out
// of the log's tail. It ends in a throw, and the launch() loops rely on that to be left on
// failure.
void Seeder::failWithLog(const std::string& what) {
  std::string msg = kind_ + " seeder on " + opt_.address + " for " + torrent_.name + ": " + what + "\n" +
                    readTail(log_);
  stop();
  throw std::runtime_error(msg);
}

void Seeder::start() {
  if (proc_.running()) return;
  launch();
  if (!opt_.waitAnnounced) return;
  // This seeder is already in the swarm's list and running, so it is part of the count. With two
  // others up for the same torrent, expected is 3; waiting for just 1 would be met by the others
  // before this one had announced.
  int expected = swarm_.runningSeeders(torrent_.infoHash);
  if (!swarm_.tracker().waitSeeds(torrent_.infoHash, expected, checkTimeout()))
    failWithLog("the tracker never counted " + std::to_string(expected) + " seed(s)");
}

void Seeder::stop() {
  if (!proc_.running()) return;
  // The softer signal comes first so that the client can tell the tracker it is leaving; SIGKILL
  // follows only after 10 s. The object stays usable, and start() launches a new process.
  proc_.signal(stopSignal_);
  if (!proc_.wait(10s)) proc_.kill();
}

Aria2Seeder::Aria2Seeder(LoopbackSwarm& swarm, const Torrent& t, SeederOptions opt)
    : Seeder(swarm, t, std::move(opt), "aria2") {
  log_ = dir_ + "/aria2.log";
  // SIGTERM is aria2's emergency halt, which skips the "stopped" announce.
  stopSignal_ = SIGINT;
}

void Aria2Seeder::launch() {
  // Chosen on the first launch and then kept, so a seeder that is stopped and started again comes
  // back on the same address and port.
  if (peerPort_ == 0) peerPort_ = freePort(opt_.address);
  // DHT, local discovery and peer exchange are off, which leaves the tracker as the way to find
  // peers. -V and --check-integrity hash the files on disk first, and a seed ratio of 0.0 means
  // seeding without an end.
  std::vector<std::string> argv = {
      "aria2c", "--no-conf=true", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
      "--enable-peer-exchange=false", "--disable-ipv6=true", "--interface=" + opt_.address,
      "--listen-port=" + std::to_string(peerPort_), "-V", "--check-integrity=true", "--seed-ratio=0.0",
      "--bt-seed-unverified=false", "--file-allocation=none", "--auto-file-renaming=false",
      "--allow-overwrite=false", "--summary-interval=0", "--console-log-level=warn",
      "--log=" + log_, "--log-level=notice", "--bt-max-peers=0", "--no-proxy=127.0.0.0/8",
      // Never outlive the test process, even when it crashes.
      "--stop-with-process=" + std::to_string(::getpid()), "--dir=" + opt_.dataDir};
  // With uploadKiB at 0 the option is left out and uploads are not capped. The K suffix stands for
  // 1024 bytes here, so the value needs no conversion.
  if (opt_.uploadKiB > 0) argv.push_back("--max-overall-upload-limit=" + std::to_string(opt_.uploadKiB) + "K");
  argv.push_back(torrent_.torrentPath);
  SpawnOptions o;
  o.extraEnv = kNoProxy;
  o.stdoutFile = dir_ + "/aria2.out";
  o.stderrFile = dir_ + "/aria2.err";
  proc_ = Subprocess(argv, o);
  // One deadline serves both loops below: the wait for the open port and the wait for the hash
  // check.
  auto deadline = Clock::now() + checkTimeout();
  while (!tcpAccepting(opt_.address, peerPort_)) {
    if (!proc_.running()) failWithLog("aria2c exited:\n" + readTail(dir_ + "/aria2.out"));
    if (Clock::now() > deadline) failWithLog("aria2c never listened on its port");
    std::this_thread::sleep_for(50ms);
  }
  // With bad data aria2 would quietly start downloading instead of seeding:
  // say so at once rather than after the announce wait runs out. A test that
  // wants such a peer passes waitAnnounced = false.
  while (opt_.waitAnnounced) {
    // Reads far more than the default 3000 bytes, so that later log lines do not push the result
    // of the check out of view between two polls.
    std::string log = readTail(log_, 100000);
    if (log.find("Checksum error detected") != std::string::npos)
      failWithLog("its data failed the hash check in " + opt_.dataDir);
    if (log.find("Verification finished successfully") != std::string::npos) break;
    if (!proc_.running()) failWithLog("aria2c exited");
    if (Clock::now() > deadline) failWithLog("aria2c did not finish checking its data in time");
    std::this_thread::sleep_for(50ms);
  }
}

TransmissionSeeder::TransmissionSeeder(LoopbackSwarm& swarm, const Torrent& t, SeederOptions opt)
    : Seeder(swarm, t, std::move(opt), "transmission") {
  log_ = dir_ + "/transmission.log";
}

// Goes through env because run() has no parameter for extra environment variables. The result
// comes back unchecked, so each caller has to judge the exit code and text for itself.
RunResult TransmissionSeeder::remote(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"env"};
  argv.insert(argv.end(), kNoProxy.begin(), kNoProxy.end());
  argv.insert(argv.end(), {"transmission-remote", opt_.address + ":" + std::to_string(rpcPort_)});
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, 15s);
}

// Writes a config, starts the daemon and polls its RPC until it answers. Then it adds the torrent
// paused, has it verified, starts it and waits for the peer port. The order matters because
// settings are read at startup and the torrent must not announce before its check has ended.
void TransmissionSeeder::launch() {
  // A fresh config folder on every start: the daemon remembers torrents and peers otherwise.
  std::error_code ec;
  fs::remove_all(dir_ + "/config-" + std::to_string(generation_), ec);
  std::string cfg = dir_ + "/config-" + std::to_string(++generation_);
  makeDir(cfg);
  if (peerPort_ == 0) peerPort_ = freePort(opt_.address);
  if (rpcPort_ == 0) rpcPort_ = freePort(opt_.address);
  // Its speed units are kB/s (1000 bytes).
  int capKB = static_cast<int>((static_cast<long long>(opt_.uploadKiB) * 1024 + 999) / 1000);
  // The cap is rounded up so that a small limit cannot become 0, which switches the limit off
  // below: 1 KiB/s gives (1024 + 999) / 1000 = 2 kB/s. The settings also turn off queues and the
  // ratio and idle limits, which could hold back or stop a seeder during a test.
  std::ostringstream s;
  s << "{\n"
    << "\"dht-enabled\": false, \"lpd-enabled\": false, \"pex-enabled\": false,\n"
    << "\"port-forwarding-enabled\": false, \"utp-enabled\": " << (opt_.utp ? "true" : "false") << ",\n"
    << "\"bind-address-ipv4\": \"" << opt_.address << "\", \"bind-address-ipv6\": \"::1\",\n"
    << "\"peer-port\": " << peerPort_ << ", \"peer-port-random-on-start\": false,\n"
    << "\"rpc-enabled\": true, \"rpc-bind-address\": \"" << opt_.address << "\", \"rpc-port\": " << rpcPort_
    << ",\n"
    << "\"rpc-authentication-required\": false, \"rpc-whitelist-enabled\": false,\n"
    << "\"rpc-host-whitelist-enabled\": false,\n"
    << "\"download-dir\": \"" << opt_.dataDir << "\", \"incomplete-dir-enabled\": false,\n"
    << "\"watch-dir-enabled\": false, \"start-added-torrents\": true, \"trash-original-torrent-files\": false,\n"
    << "\"ratio-limit-enabled\": false, \"idle-seeding-limit-enabled\": false,\n"
    << "\"download-queue-enabled\": false, \"seed-queue-enabled\": false, \"queue-stalled-enabled\": false,\n"
    << "\"blocklist-enabled\": false, \"alt-speed-enabled\": false, \"encryption\": 1,\n"
    << "\"peer-limit-global\": 500, \"peer-limit-per-torrent\": 200,\n"
    << "\"speed-limit-down-enabled\": false,\n"
    << "\"speed-limit-up\": " << capKB << ", \"speed-limit-up-enabled\": " << (capKB > 0 ? "true" : "false")
    << ",\n"
    << "\"message-level\": 2\n"
    << "}\n";
  writeFile(cfg + "/settings.json", s.str());

  SpawnOptions o;
  o.extraEnv = kNoProxy;
  o.stdoutFile = dir_ + "/transmission.out";
  o.stderrFile = log_;
  // -f keeps the daemon in the foreground, so proc_ is the daemon itself and can be watched and
  // signalled. Its messages then go to stderr, which is why stderrFile is log_.
  proc_ = Subprocess({"transmission-daemon", "-f", "-g", cfg}, o);

  auto deadline = Clock::now() + 20s;
  for (;;) {
    if (!proc_.running()) failWithLog("transmission-daemon exited");
    RunResult r = remote({"-l"});
    // Listing torrents succeeds only once the RPC server answers, so exit code 0 marks the daemon
    // as ready for the commands below.
    if (r.status.exited && r.status.code == 0) break;
    if (Clock::now() > deadline) failWithLog("its RPC never answered: " + r.err);
    std::this_thread::sleep_for(100ms);
  }
  // Added paused and verified first: started at once it would announce as a
  // leecher before its check ends and only re-announce much later.
  RunResult add = remote({"--start-paused", "-a", torrent_.torrentPath});
  if (add.status.code != 0 || add.out.find("success") == std::string::npos)
    failWithLog("adding the torrent failed: " + add.out + add.err);
  // Only asks for the check and returns before it is done; the loop below follows its progress, so
  // the result is not looked at here.
  remote({"-t", torrent_.infoHash, "-v"});
  deadline = Clock::now() + checkTimeout();
  for (int stoppedIncomplete = 0;;) {
    RunResult r = remote({"-t", torrent_.infoHash, "-i"});
    bool stopped = r.out.find("State: Stopped") != std::string::npos;
    bool whole = r.out.find("Percent Done: 100%") != std::string::npos;
    if (stopped && whole) break;
    // Stopped and incomplete for a while: the check has ended and the data is
    // bad (a check in progress shows "Verifying" or "Queued").
    stoppedIncomplete = stopped ? stoppedIncomplete + 1 : 0;
    // Thirty polls in a row with 100 ms between them make about 3 s. A poll that shows another
    // state resets the count, so the short stop between adding and verifying is not taken for bad
    // data.
    if (stoppedIncomplete >= 30) {
      if (!opt_.waitAnnounced) break;  // the test asked for a partial peer
      failWithLog("its data failed the hash check in " + opt_.dataDir + ":\n" + r.out);
    }
    if (!proc_.running()) failWithLog("transmission-daemon exited");
    if (Clock::now() > deadline) failWithLog("it did not finish checking its data in time:\n" + r.out);
    std::this_thread::sleep_for(100ms);
  }
  // The first announce follows from this start, and with complete data it is made as a seed, which
  // Seeder::start() then waits to see in the tracker's count.
  RunResult go = remote({"-t", torrent_.infoHash, "-s"});
  if (go.status.code != 0) failWithLog("starting the torrent failed: " + go.out + go.err);
  deadline = Clock::now() + 10s;
  while (!tcpAccepting(opt_.address, peerPort_)) {
    if (Clock::now() > deadline) failWithLog("it never listened on its peer port");
    std::this_thread::sleep_for(50ms);
  }
}

// ---- the swarm ----------------------------------------------------------------

LoopbackSwarm::LoopbackSwarm() {
  makeDir(dir() + "/data");
  makeDir(dir() + "/torrents");
  makeDir(dir() + "/peers");
  // The tracker's constructor returns only after a good scrape, so a swarm that was constructed
  // has had a working tracker, and its announce URLs are known before the first torrent is made.
  tracker_ = std::make_unique<Tracker>(dir() + "/tracker");
}

LoopbackSwarm::~LoopbackSwarm() {
  // All at once: each client may take a few seconds to say goodbye to the tracker.
  for (auto& s : seeders_)
    if (s->running()) ::kill(s->pid(), s->stopSignal_);
  // Waits for each client in turn. They were all signalled above, so their shutdowns overlap
  // instead of adding up.
  for (auto& s : seeders_) s->stop();
  seeders_.clear();
  // Comes last because the clients announce their departure to it while they stop.
  tracker_.reset();
}

std::string LoopbackSwarm::nextAddress() {
  if (nextHost_ > 254) throw std::runtime_error("no loopback addresses left");
  return "127.0.0." + std::to_string(nextHost_++);
}

int LoopbackSwarm::runningSeeders(const std::string& infoHash) {
  // running() looks at the process itself, so a client that has crashed or was stopped is left out
  // of the count.
  int n = 0;
  for (auto& s : seeders_)
    if (s->torrent().infoHash == infoHash && s->running()) ++n;
  return n;
}

// A new numbered folder for each content lets two torrents hold files of the same name.
std::string LoopbackSwarm::newDataDir() {
  std::string d = dir() + "/data/" + std::to_string(nextData_++);
  makeDir(d);
  return d;
}

const Torrent& LoopbackSwarm::finish(const std::string& content, int pieceLog2, std::vector<std::string> announce,
                                     uint64_t seed) {
  if (announce.empty()) announce = {httpAnnounce(), udpAnnounce()};
  // The index in front keeps torrents of the same name apart: the third one, for a.bin, is written
  // to 2-a.bin.torrent.
  std::string out = dir() + "/torrents/" + std::to_string(torrents_.size()) + "-" +
                    fs::path(content).filename().string() + ".torrent";
  Torrent t = makeTorrentFile(content, out, pieceLog2, announce);
  t.seed = seed;
  // Comes before the torrent is stored, so if the tracker does not take the hash and allow()
  // throws, the swarm does not list a torrent that no client could announce.
  tracker_->allow({t.infoHash});
  torrents_.push_back(std::move(t));
  return torrents_.back();
}

const Torrent& LoopbackSwarm::makeRandomTorrent(const std::string& name, uint64_t size, int pieceLog2,
                                                uint64_t seed, std::vector<std::string> announce) {
  std::string path = newDataDir() + "/" + name;
  // The same seed is kept in the Torrent, so a test can recompute any range with randomBytes and
  // compare it with what was downloaded.
  writeRandomFile(path, size, seed);
  return finish(path, pieceLog2, std::move(announce), seed);
}

const Torrent& LoopbackSwarm::makeVideoTorrent(const std::string& name, const VideoOptions& video, int pieceLog2,
                                               std::vector<std::string> announce) {
  std::string path = newDataDir() + "/" + name;
  makeVideo(path, video);
  // The seed 0 is only a filler: the bytes come from the encoder and randomBytes cannot reproduce
  // them.
  return finish(path, pieceLog2, std::move(announce), 0);
}

const Torrent& LoopbackSwarm::makeMultiFileTorrent(const std::string& name, const std::vector<FileSpec>& files,
                                                   int pieceLog2, uint64_t seed,
                                                   std::vector<std::string> announce) {
  std::string root = newDataDir() + "/" + name;
  // File i is filled from seed + i: with seed 7 the third file uses 9. The index is the one in
  // files, which need not be the position in Torrent::files. A file with copyFrom set is copied
  // instead, and its size is ignored.
  for (size_t i = 0; i < files.size(); ++i) {
    fs::path p = fs::path(root) / files[i].path;
    fs::create_directories(p.parent_path());
    if (!files[i].copyFrom.empty())
      fs::copy_file(files[i].copyFrom, p, fs::copy_options::overwrite_existing);
    else
      writeRandomFile(p.string(), files[i].size, seed + i);
  }
  return finish(root, pieceLog2, std::move(announce), seed);
}

// Takes the content over: afterwards contentPath no longer exists. The path must not end in a
// slash, since filename() would then be empty.
const Torrent& LoopbackSwarm::addContent(const std::string& contentPath, int pieceLog2,
                                         std::vector<std::string> announce) {
  fs::path to = fs::path(newDataDir()) / fs::path(contentPath).filename();
  std::error_code ec;
  // A rename is quick but fails between file systems, for instance when the source is not on the
  // one that holds the swarm's folder. The content is then copied, and removed only after the copy
  // has succeeded.
  fs::rename(contentPath, to, ec);
  if (ec) {
    fs::copy(contentPath, to, fs::copy_options::recursive);
    fs::remove_all(contentPath);
  }
  return finish(to.string(), pieceLog2, std::move(announce), 0);
}

Seeder& LoopbackSwarm::addAria2Seeder(const Torrent& t, SeederOptions opt) {
  if (opt.address.empty()) opt.address = nextAddress();
  // Held through a unique_ptr, so the returned reference stays valid when more seeders are added.
  // It ends with the swarm.
  seeders_.push_back(std::make_unique<Aria2Seeder>(*this, t, std::move(opt)));
  startLast();
  return *seeders_.back();
}

Seeder& LoopbackSwarm::addTransmissionSeeder(const Torrent& t, SeederOptions opt) {
  if (opt.address.empty()) opt.address = nextAddress();
  seeders_.push_back(std::make_unique<TransmissionSeeder>(*this, t, std::move(opt)));
  startLast();
  return *seeders_.back();
}

// The seeder has to be in seeders_ before it starts, because start() counts it through
// runningSeeders().
void LoopbackSwarm::startLast() {
  try {
    seeders_.back()->start();
  } catch (...) {
    // Destroying the seeder also kills a process that is still running, so a failed start leaves
    // nothing behind that later counts would include.
    seeders_.pop_back();
    throw;
  }
}

// ---- leecher ------------------------------------------------------------------

RunResult aria2Download(const std::string& uri, const std::string& dir, const std::string& address,
                        std::chrono::milliseconds timeout) {
  fs::create_directories(dir);
  // A seed time of 0 makes aria2 exit as soon as the download is complete, so run() returns then
  // and not at the timeout. DHT and peer exchange are off, so a magnet link needs a tracker in it.
  // A failed download does not throw: the caller must look at the status and timedOut.
  return run({"aria2c", "--no-conf=true", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
              "--enable-peer-exchange=false", "--disable-ipv6=true", "--interface=" + address,
              "--listen-port=" + std::to_string(freePort(address)), "--seed-time=0", "--bt-metadata-only=false",
              "--bt-save-metadata=false", "--file-allocation=none", "--summary-interval=0",
              "--console-log-level=warn", "--no-proxy=127.0.0.0/8",
              "--stop-with-process=" + std::to_string(::getpid()), "--dir=" + dir,
              uri},
             timeout);
}

}  // namespace vtest
