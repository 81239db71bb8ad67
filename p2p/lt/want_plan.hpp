#pragma once
// What readers want of a torrent, as pure arithmetic: a reader's window of
// pieces and the levels in it, what changes when the window moves, and the
// folding of several readers' wants into one priority per piece. No
// libtorrent and no threads here; the reader and the handle feed the
// outcome to the session.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace p2p::ltclient {

// One reader's change of how much it wants a piece: levels 1 (low) to 7
// (top); 0 is not wanted.
struct WantChange {
  int piece;
  std::uint8_t from, to;
  bool operator==(const WantChange&) const = default;
};

// The unit of distance the levels of a window are graded in.
inline constexpr std::int64_t kLevelUnit = 256 * 1024;

// The pieces a reader wants: its readahead window [first, last]. The
// position's piece is at the top level; behind it the levels fall by one
// each time the distance doubles (6 within the first 256 KiB, 5 within
// 512 KiB, ... 1 beyond 4 MiB). libtorrent picks among pieces of one level
// in random order and a peer serves its queue in the order asked: with a
// flat top level a seek's next pieces came back in random order, the one
// the player needed after seconds.
struct Window {
  bool has = false;
  int first = 0, last = 0;
  std::int64_t pieceLength = kLevelUnit;
  int placedAt = 0;  // the piece the reader's window was placed at: how far it has streamed since

  std::uint8_t level(int piece) const;
  bool holds(int piece) const { return has && piece >= first && piece <= last; }
  bool operator==(const Window&) const = default;
};

// The window of a reader at torrent offset `at` with `readahead` bytes
// wanted ahead of it (at least one), cut at `end` (the end of its range,
// exclusive; at < end).
Window placeWindow(std::int64_t at, std::int64_t readahead, std::int64_t end, std::int64_t pieceLength);

// placeWindow for a reader whose window is `now` (none yet: placed anew). A
// window keeps the piece where it was placed while it follows its reader, so
// its front knows how far the reader has streamed.
Window followWindow(const Window& now, std::int64_t at, std::int64_t readahead, std::int64_t end,
                    std::int64_t pieceLength);

// The changes from one window to the next; rises come first, so a piece
// both windows want never drops to 0 in between. Only the two windows'
// pieces are visited: a jump across a large file costs nothing between.
std::vector<WantChange> windowChanges(const Window& from, const Window& to);

// The front of a window: the pieces within 512 KiB of its first (4 MiB for a
// reader in steady play, below; at least one piece, at most 16) get
// deadlines, nearer first. libtorrent requests deadline pieces from its
// quickest peers and asks another peer for a block that is late; without a
// deadline a block of the next piece could sit for seconds in a slow peer's
// queue while the player waited on it (0.1 MiB/s peers among fast ones on the
// wan bench). A deadline is also what makes libtorrent cancel stale requests
// when its list fills after running empty. A longer front (1 MiB) slowed a
// seek's first bytes on loopback: libtorrent requests deadline pieces once a
// second, from peers busy with the others.
//
// Once a reader has streamed kSteadyAfter since its window was placed, its
// front grows to kSteadyFrontBytes. A steady player on loopback stalled when
// a block of a piece sat in a slow peer's queue: the piece got its deadline
// a quarter second before the player needed it, less than libtorrent waits
// before it asks another peer for a late block. Seeks and a new torrent's
// first seconds keep the short front: the deadline pass fills a peer's queue
// up to twice its usual depth, and at a seek peers that ignore a cancel
// send all of it first.
inline constexpr std::int64_t kFrontBytes = 512 * 1024;
inline constexpr std::int64_t kSteadyAfter = 8 * 1024 * 1024;
inline constexpr std::int64_t kSteadyFrontBytes = 4 * 1024 * 1024;
inline constexpr int kMaxFrontPieces = 16;

struct Deadline {
  int piece;
  int ms;  // from now; nearer pieces sooner
  bool operator==(const Deadline&) const = default;
};

// The deadlines to set as the window moves from `from` to `to`: the whole
// front when it is placed anew or jumps, only the pieces that enter the
// front when it slides (libtorrent keeps the others' until they complete or
// leave the window), none while the front stays on its piece.
std::vector<Deadline> frontDeadlines(const Window& from, const Window& to);

// Where a seek to the piece `to` leaves a reader's window: kept while the
// piece lies inside it (the next read slides it), cleared otherwise.
inline bool seekKeepsWindow(const Window& w, int to) { return w.holds(to); }

// Several readers' wants over one torrent: a count per piece and level; a
// piece's priority is the highest level anyone wants.
class WantFold {
 public:
  struct Outcome {
    std::vector<std::pair<int, std::uint8_t>> priorities;  // pieces whose priority changed, and to what
    std::vector<int> ended;                                // of those, the ones nobody wants any more
  };

  void resize(int pieces);
  int pieces() const { return static_cast<int>(counts_.size()); }
  // Applies the changes (out-of-range pieces and unchanged levels ignored).
  Outcome apply(const std::vector<WantChange>& changes);
  int level(int piece) const;

 private:
  std::vector<std::array<std::int32_t, 8>> counts_;  // [piece][level] readers
};

}  // namespace p2p::ltclient
