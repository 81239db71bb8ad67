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

  std::uint8_t level(int piece) const;
  bool holds(int piece) const { return has && piece >= first && piece <= last; }
  bool operator==(const Window&) const = default;
};

// The window of a reader at torrent offset `at` with `readahead` bytes
// wanted ahead of it (at least one), cut at `end` (the end of its range,
// exclusive; at < end).
Window placeWindow(std::int64_t at, std::int64_t readahead, std::int64_t end, std::int64_t pieceLength);

// The changes from one window to the next; rises come first, so a piece
// both windows want never drops to 0 in between. Only the two windows'
// pieces are visited: a jump across a large file costs nothing between.
std::vector<WantChange> windowChanges(const Window& from, const Window& to);

// Whether the window's first piece gets a deadline as the window moves from
// `from` to `to`: wherever its front lands on a new piece, placed anew or
// slid. libtorrent requests deadline pieces ahead of all others and cancels
// stale requests when its deadline list fills again after running empty;
// a window that only slid with graded priorities let a steady player stall
// behind pieces fetched in random order among equals.
inline bool frontGetsDeadline(const Window& from, const Window& to) {
  return to.has && (!from.has || to.first != from.first);
}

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
