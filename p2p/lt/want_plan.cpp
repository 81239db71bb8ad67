/*
 * Grades a reader's window into levels, works out which levels and deadlines change as it moves,
 * and folds the changes of several readers into one priority per piece. The window functions keep
 * no state; WantFold holds the counts. These stay right only if each reader's changes are applied
 * in order, each `from` being the level that reader was last counted at.
 */
#include "p2p/lt/want_plan.hpp"

#include <algorithm>

namespace p2p::ltclient {

std::uint8_t Window::level(int p) const {
  if (!holds(p)) return 0;
  if (p == first) return 7;
  // Distance in units, rounded up: at least one for any piece behind the front.
  auto d = static_cast<std::int64_t>(p - first) * std::max<std::int64_t>(pieceLength, 1);
  // With 1 MiB pieces the next piece is 4 units away, log2up becomes 2 and the level is 4; with
  // 256 KiB pieces it is 1 unit away and gets 6.
  auto units = (d + kLevelUnit - 1) / kLevelUnit;
  int log2up = 0;
  while (log2up < 6 && (std::int64_t{1} << log2up) < units) ++log2up;
  return static_cast<std::uint8_t>(std::max(1, 6 - log2up));
}

Window placeWindow(std::int64_t at, std::int64_t readahead, std::int64_t end, std::int64_t pieceLength) {
  Window w;
  w.has = true;
  w.pieceLength = pieceLength;
  w.first = static_cast<int>(at / pieceLength);
  w.placedAt = w.first;
  // The end is exclusive, hence the minus one: 1 MiB from offset 0 in 256 KiB pieces ends at piece
  // 3, not 4.
  w.last = static_cast<int>((std::min(end, at + std::max<std::int64_t>(readahead, 1)) - 1) / pieceLength);
  return w;
}

Window followWindow(const Window& now, std::int64_t at, std::int64_t readahead, std::int64_t end,
                    std::int64_t pieceLength) {
  auto w = placeWindow(at, readahead, end, pieceLength);
  w.placedAt = now.has ? now.placedAt : w.first;
  return w;
}

namespace {
// The last piece of a window's front.
int frontEnd(const Window& w) {
  const auto piece = std::max<std::int64_t>(w.pieceLength, 1);
  auto streamed = static_cast<std::int64_t>(w.first - w.placedAt) * piece;
  auto bytes = streamed >= kSteadyAfter ? kSteadyFrontBytes : kFrontBytes;
  // With 1 MiB pieces the front is 1 piece, then 4 once steady; with 16 KiB pieces both sizes are
  // cut to 16 pieces.
  auto n = static_cast<int>(std::clamp<std::int64_t>((bytes + piece - 1) / piece, 1, kMaxFrontPieces));
  return std::min(w.last, w.first + n - 1);
}
}  // namespace

std::vector<Deadline> frontDeadlines(const Window& from, const Window& to) {
  std::vector<Deadline> out;
  if (!to.has || (from.has && from.first == to.first)) return out;
  // Pieces the old front already gave a deadline keep it.
  bool slid = from.has && to.first > from.first && to.first <= frontEnd(from);
  for (int p = to.first, end = frontEnd(to); p <= end; ++p)
    if (!slid || p > frontEnd(from)) out.push_back({p, 100 * (p - to.first)});
  return out;
}

std::vector<WantChange> windowChanges(const Window& from, const Window& to) {
  std::vector<WantChange> changes;
  auto note = [&](int p) {
    auto a = from.level(p), b = to.level(p);
    if (a != b) changes.push_back({p, a, b});
  };
  if (from.has)
    for (int p = from.first; p <= from.last; ++p) note(p);
  if (to.has)
    for (int p = to.first; p <= to.last; ++p)
      if (!from.holds(p)) note(p);
  // Stable, so pieces keep their ascending order within the rises and within the falls.
  std::stable_partition(changes.begin(), changes.end(), [](const auto& c) { return c.to > c.from; });
  return changes;
}

void WantFold::resize(int pieces) {
  // A new piece count drops all counts, while the same count leaves them alone.
  if (pieces != this->pieces()) counts_.assign(static_cast<std::size_t>(std::max(pieces, 0)), {});
}

int WantFold::level(int p) const {
  if (p < 0 || p >= pieces()) return 0;
  for (int l = 7; l > 0; --l)
    if (counts_[static_cast<std::size_t>(p)][static_cast<std::size_t>(l)] > 0) return l;
  return 0;
}

WantFold::Outcome WantFold::apply(const std::vector<WantChange>& changes) {
  Outcome out;
  for (auto& c : changes) {
    if (c.piece < 0 || c.piece >= pieces() || c.from == c.to) continue;
    auto& n = counts_[static_cast<std::size_t>(c.piece)];
    int before = level(c.piece);
    // The test for a positive count keeps a change that was never counted from driving it below
    // zero.
    if (c.from > 0 && n[std::min<int>(c.from, 7)] > 0) --n[std::min<int>(c.from, 7)];
    if (c.to > 0) ++n[std::min<int>(c.to, 7)];
    int after = level(c.piece);
    // Another reader's higher want hides this change, so the session has nothing to be told.
    if (after == before) continue;
    out.priorities.emplace_back(c.piece, static_cast<std::uint8_t>(after));
    if (after == 0) out.ended.push_back(c.piece);
  }
  return out;
}

}  // namespace p2p::ltclient
