#pragma once
// What the engine needs of a BitTorrent client, in the engine's own words.
// Nothing here names a particular library: the libtorrent implementation lives
// in p2p/lt/, an in-memory one in tests/support/.
//
// Every operation may be called from any thread, concurrently. Callbacks may
// run on any thread (also inline, from inside the call that registers them);
// callers that care about their executor post from there.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "p2p/error.hpp"
#include "p2p/signal.hpp"

namespace p2p {

// A version 1 info hash: the SHA-1 of the bencoded info dictionary.
struct InfoHash {
  std::array<std::uint8_t, 20> bytes{};
  std::string hex() const;  // 40 lowercase digits
  auto operator<=>(const InfoHash&) const = default;
};

struct TorrentCounters {
  std::int64_t peers = 0;   // established peer connections
  std::int64_t seeds = 0;   // of those, peers that hold every piece
  std::int64_t useful = 0;  // piece bytes we did not hold, counted on arrival, since added
};

struct TorrentMetadata {
  std::string name;      // the info dictionary's "name"
  std::string nameUtf8;  // its "name.utf-8"; either may be empty
};

struct TorrentFile {
  int index = 0;            // position in the metadata's file list
  std::string path;         // display path: one file: the name; several: path inside, "/"-joined
  std::int64_t length = 0;  // bytes
  std::int64_t offset = 0;  // byte offset of the file in the torrent
};

enum class Whence { start, current, end };

// A sequential reader over a byte range of one torrent. One read at a time.
class FileReader {
 public:
  // n > 0 bytes were copied (eof true when they were the last), or n == 0 with
  // eof at the end, or an error.
  using ReadCallback = std::function<void(Error err, std::size_t n, bool eof)>;

  virtual ~FileReader() = default;
  // Reads wait only for the 16 KiB blocks holding their bytes, not for the
  // piece's hash check.
  virtual void setResponsive() = 0;
  // Bytes past the read position that are fetched ahead of need.
  virtual void setReadahead(std::int64_t bytes) = 0;
  // Waits, untimed, until bytes at the position are present, then copies 1 to
  // size contiguous bytes into buf and advances. Fails after a drop or close of
  // the client unless the bytes are at hand.
  virtual void asyncRead(char* buf, std::size_t size, ReadCallback cb) = 0;
  // The caller has gone: ends a waiting read with an error, and every read
  // after it fails at once instead of waiting. Harmless when none waits.
  virtual void cancel() = 0;
  virtual Result<std::int64_t> seek(std::int64_t offset, Whence whence) = 0;
  // Ends this reader's wants and any waiting read. Idempotent, never fails.
  virtual void close() = 0;
};

class TorrentHandle {
 public:
  virtual ~TorrentHandle() = default;
  virtual InfoHash infoHash() const = 0;
  // One address per tier, in the order given, each announced to at once.
  virtual Error addTrackers(const std::vector<std::vector<std::string>>& tiers) = 0;
  // Set once the info dictionary matched the hash and its storage is open;
  // never set after a drop.
  virtual Signal& metadataReady() = 0;
  virtual std::optional<TorrentMetadata> metadata() = 0;
  // The same list each time once the metadata is known; null before.
  virtual std::shared_ptr<const std::vector<TorrentFile>> files() = 0;
  // Not fetched for its own sake (readers still fetch what they read).
  virtual Error skip(const TorrentFile& file) = 0;
  // A reader over [offset, offset + length) of the torrent's bytes.
  virtual Result<std::unique_ptr<FileReader>> openReader(std::int64_t offset, std::int64_t length) = 0;
  // One consistent snapshot.
  virtual Result<TorrentCounters> counters() = 0;
};

using TorrentHandlePtr = std::shared_ptr<TorrentHandle>;

struct AddResult {
  TorrentHandlePtr handle;
  bool isNew = false;
};

struct ClientSettings {
  std::string dataDir;      // every torrent's data goes below it
  std::int64_t conns = 0;   // > 0: per-torrent established limit; half-open conns / 2
  bool ipv6 = true;
  // What the engine leaves on; tests running on loopback turn them off.
  bool dht = true;
  // Listening address; empty listens on every interface (IPv4, and IPv6 when on).
  std::string listenHost;
};

class TorrentClient {
 public:
  virtual ~TorrentClient() = default;
  // Atomic: of concurrent adds of one new hash exactly one sees isNew.
  virtual Result<AddResult> add(const InfoHash& ih) = 0;
  // Null when the client does not hold it (any more).
  virtual TorrentHandlePtr lookup(const InfoHash& ih) = 0;
  // Stops and forgets the torrent; returns once its storage is closed, so its
  // files can be deleted safely. whileNameHeld, when given, runs once the
  // storage is closed and before any torrent added later may store its data
  // under this torrent's name: deleting the data there cannot hit a newcomer's
  // files. It does not run when the drop fails. Blocking: never call it on an
  // I/O thread.
  virtual Error drop(const TorrentHandlePtr& h, const std::function<void()>& whileNameHeld) = 0;
  Error drop(const TorrentHandlePtr& h) { return drop(h, {}); }
  // Closes every torrent, the DHT, sockets and storage. Blocking.
  virtual std::vector<std::string> close() = 0;
};

using TorrentClientPtr = std::shared_ptr<TorrentClient>;
using ClientFactory = std::function<Result<TorrentClientPtr>(const ClientSettings&)>;

}  // namespace p2p
