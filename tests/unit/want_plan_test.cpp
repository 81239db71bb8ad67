// What readers want of a torrent, without peers: a window's levels, the
// changes when it moves, and several readers folded into priorities.
#include <gtest/gtest.h>

#include "p2p/lt/want_plan.hpp"

using p2p::ltclient::Deadline;
using p2p::ltclient::followWindow;
using p2p::ltclient::frontDeadlines;
using p2p::ltclient::placeWindow;
using p2p::ltclient::seekKeepsWindow;
using p2p::ltclient::WantChange;
using p2p::ltclient::WantFold;
using p2p::ltclient::Window;
using p2p::ltclient::windowChanges;

namespace p2p::ltclient {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in the namespace of the
// type it prints. The int casts make levels print as numbers, since a stream writes an 8-bit
// integer as a character.
void PrintTo(const WantChange& c, std::ostream* os) {
  *os << "piece " << c.piece << " " << int(c.from) << "->" << int(c.to);
}
void PrintTo(const Deadline& d, std::ostream* os) { *os << "piece " << d.piece << " in " << d.ms << " ms"; }
}  // namespace p2p::ltclient

namespace {

// Both ends are inclusive and may lie outside the window, which is how the rows check that level
// gives 0 there.
std::vector<int> levels(const Window& w, int from, int to) {
  std::vector<int> out;
  for (int p = from; p <= to; ++p) out.push_back(w.level(p));
  return out;
}

}  // namespace

TEST(WantPlan, WindowLevelsFallFromTheFrontAndNothingOutside) {
  struct Case {
    const char* name;
    Window w;
    int from, to;
    std::vector<int> want;
  };
  constexpr std::int64_t kib = 1024;
  // The level depends on the distance in bytes from the front piece, not on the piece count. The
  // front has 7, up to 256 KiB away has 6, up to 512 KiB has 5, and so on down to 1. With 16 KiB
  // pieces, piece 16 is 256 KiB away and still has 6, while piece 17 has 5. Rows without a piece
  // length behave as 256 KiB pieces.
  const Case cases[] = {
      {"one piece", {true, 5, 5}, 4, 6, {0, 7, 0}},
      {"two pieces", {true, 5, 6}, 5, 6, {7, 6}},
      {"one level less each time the distance doubles", {true, 0, 6}, 0, 7, {7, 6, 5, 4, 4, 3, 3, 0}},
      {"the lowest level beyond 4 MiB", {true, 0, 40}, 15, 18, {2, 2, 1, 1}},
      {"small pieces share a level per distance", {true, 0, 40, 16 * kib}, 0, 18, {7, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
                                                                                 6, 6, 6, 6, 6, 6, 5, 5}},
      {"large pieces fall faster", {true, 0, 3, 4096 * kib}, 0, 3, {7, 2, 1, 1}},
      {"none", {}, 0, 2, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(levels(c.w, c.from, c.to), c.want);
  }
}

TEST(WantPlan, PlaceWindowCoversTheReadaheadWithinTheRange) {
  const std::int64_t pl = 1000;
  struct Case {
    const char* name;
    std::int64_t at, readahead, end;
    Window want;
  };
  // The last piece holds the byte before at + readahead, or before end if that comes sooner: 0 +
  // 2000 ends at byte 1999 in piece 1, and one byte more reaches piece 2. In the cut row 9200 wins
  // over 24500, so the window ends with piece 9. The fifth field is the piece where the reader
  // began.
  const Case cases[] = {
      {"inside one piece", 100, 200, 10'000, {true, 0, 0, pl, 0}},
      {"up to a piece's last byte", 0, 2000, 10'000, {true, 0, 1, pl, 0}},
      {"one byte past it", 0, 2001, 10'000, {true, 0, 2, pl, 0}},
      {"cut at the range's end", 8500, 16'000, 9200, {true, 8, 9, pl, 8}},
      {"no readahead still wants the position", 4321, 0, 10'000, {true, 4, 4, pl, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(placeWindow(c.at, c.readahead, c.end, pl), c.want);
  }
  // A window that follows another keeps where its reader began; a new one
  // begins where it lands.
  EXPECT_EQ(followWindow({}, 4321, 2000, 10'000, pl), (Window{true, 4, 6, pl, 4}));
  // Bytes 7000 to 8999 give pieces 7 and 8, while the beginning stays at 4. The next check holds
  // even when the position moves back before that piece.
  EXPECT_EQ(followWindow({true, 4, 6, pl, 4}, 7000, 2000, 10'000, pl), (Window{true, 7, 8, pl, 4}));
  EXPECT_EQ(followWindow({true, 7, 8, pl, 4}, 500, 0, 10'000, pl), (Window{true, 0, 0, pl, 4}));
}

TEST(WantPlan, WindowChangesRiseFirstAndTouchOnlyBothWindows) {
  struct Case {
    const char* name;
    Window from, to;
    std::vector<WantChange> want;
  };
  // Rises come in piece order, then the falls. In the slide, pieces 0 to 2 had 7, 6, 5 and pieces
  // 1 to 3 now do, so 1, 2 and 3 rise before 0 drops. The far jump lists four changes and nothing
  // for the gap between the windows.
  const Case cases[] = {
      {"placed", {}, {true, 10, 11}, {{10, 0, 7}, {11, 0, 6}}},
      {"cleared", {true, 10, 11}, {}, {{10, 7, 0}, {11, 6, 0}}},
      {"same", {true, 3, 9}, {true, 3, 9}, {}},
      {"slid by one", {true, 0, 2}, {true, 1, 3}, {{1, 6, 7}, {2, 5, 6}, {3, 0, 5}, {0, 7, 0}}},
      {"jump far away", {true, 0, 1}, {true, 1'000'000, 1'000'001},
       {{1'000'000, 0, 7}, {1'000'001, 0, 6}, {0, 7, 0}, {1, 6, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(windowChanges(c.from, c.to), c.want);
  }
}

TEST(WantPlan, SeekKeepsTheWindowOnlyInsideIt) {
  const Window w{true, 10, 20};
  struct Case {
    int to;
    bool keeps;
  };
  // Both ends of the window count as inside.
  for (auto c : {Case{9, false}, Case{10, true}, Case{15, true}, Case{20, true}, Case{21, false}}) {
    SCOPED_TRACE(c.to);
    EXPECT_EQ(seekKeepsWindow(w, c.to), c.keeps);
  }
  // An inactive window keeps nothing, even at piece 0.
  EXPECT_FALSE(seekKeepsWindow(Window{}, 0));
}

// Two readers over the same pieces: a piece takes the highest level anyone
// wants, ends only when its last reader lets go, and each batch tells only
// what changed.
TEST(WantPlan, FoldTakesTheHighestWantAndEndsWithTheLastReader) {
  // One fold runs through all the steps, so each step depends on the ones before it and their
  // order matters.
  WantFold f;
  f.resize(10);
  using P = std::vector<std::pair<int, std::uint8_t>>;
  struct Step {
    const char* name;
    // A change names no reader. Its from level tells the fold which earlier want to withdraw, so a
    // reader must pass the level it last asked for.
    std::vector<WantChange> changes;
    P priorities;
    std::vector<int> ended;
  };
  // Piece 3 shows the whole path: A wants 7, B adds 3 and nothing is reported as the highest stays
  // 7, A leaves and it drops to 3, B leaves and it drops to 0 and is listed as ended.
  const Step steps[] = {
      {"A wants 2 low, 3 top", {{2, 0, 2}, {3, 0, 7}}, {{2, 2}, {3, 7}}, {}},
      {"B wants 2 top", {{2, 0, 7}}, {{2, 7}}, {}},
      {"B wants 3 low: 3 stays top", {{3, 0, 3}}, {}, {}},
      {"A lets 2 go: B still wants it", {{2, 2, 0}}, {}, {}},
      {"B lowers 2", {{2, 7, 4}}, {{2, 4}}, {}},
      {"A lets 3 go: down to B's level", {{3, 7, 0}}, {{3, 3}}, {}},
      {"B lets both go", {{3, 3, 0}, {2, 4, 0}}, {{3, 0}, {2, 0}}, {3, 2}},
      {"outside the torrent, or no change", {{10, 0, 7}, {-1, 0, 7}, {4, 5, 5}}, {}, {}},
      {"a release never seen takes nothing below 0", {{5, 7, 0}}, {}, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto o = f.apply(s.changes);
    EXPECT_EQ(o.priorities, s.priorities);
    EXPECT_EQ(o.ended, s.ended);
  }
  // Checks that the ignored changes left no trace, among them the release of piece 5 that had no
  // matching want.
  for (int p = 0; p < 10; ++p) EXPECT_EQ(f.level(p), 0) << p;
}

TEST(WantPlan, TheFrontsDeadlinesFollowWhereItLands) {
  constexpr std::int64_t kib = 1024;
  struct Case {
    const char* name;
    Window from, to;
    std::vector<Deadline> want;
  };
  // A front covers 512 KiB, at least one piece and at most 16, and each piece is due 100 ms after
  // the one before it. Only pieces that were not in the old front get a deadline: going from 4 to
  // 5 with 128 KiB pieces moves the front from 4-7 to 5-8, so 8 alone enters, at (8 - 5) * 100 =
  // 300 ms.
  const Case cases[] = {
      {"placed: 512 KiB of 128 KiB pieces, nearer sooner", {}, {true, 4, 40, 128 * kib},
       {{4, 0}, {5, 100}, {6, 200}, {7, 300}}},
      {"slid onto the next piece: only the one entering", {true, 4, 40, 128 * kib}, {true, 5, 41, 128 * kib},
       {{8, 300}}},
      {"slid two pieces", {true, 4, 40, 128 * kib}, {true, 6, 42, 128 * kib}, {{8, 200}, {9, 300}}},
      {"slid past the whole front: all of it", {true, 4, 40, 128 * kib}, {true, 9, 45, 128 * kib},
       {{9, 0}, {10, 100}, {11, 200}, {12, 300}}},
      {"only its end grew", {true, 4, 40}, {true, 4, 41}, {}},
      {"jumped back", {true, 40, 76}, {true, 4, 40}, {{4, 0}, {5, 100}}},
      {"cut by the window's end", {}, {true, 4, 4, 128 * kib}, {{4, 0}}},
      {"large pieces: the front piece alone", {}, {true, 0, 3, 4096 * kib}, {{0, 0}}},
      {"small pieces: at most 16", {}, {true, 0, 200, 16 * kib}, [] {
         // 512 KiB would be 32 pieces of 16 KiB, so the cap of 16 decides.
         std::vector<Deadline> v;
         for (int p = 0; p < 16; ++p) v.push_back({p, 100 * p});
         return v;
       }()},
      {"cleared", {true, 4, 40}, {}, {}},
      // A reader that has streamed 8 MiB since its window was placed gets a
      // 4 MiB front, as its next piece enters; a window placed anew (a seek)
      // starts short again.
      {"grows at 8 MiB streamed", {true, 31, 95, 256 * kib, 0}, {true, 32, 96, 256 * kib, 0}, [] {
         // Piece 32 of 256 KiB lies 8 MiB past the beginning at 0, so the front becomes 4 MiB, or
         // 16 pieces, 32 to 47. The short front at 31 already held 31 and 32, which leaves 33 to
         // 47 to enter.
         std::vector<Deadline> v;
         for (int p = 33; p < 48; ++p) v.push_back({p, 100 * (p - 32)});
         return v;
       }()},
      {"not before", {true, 30, 94, 256 * kib, 0}, {true, 31, 95, 256 * kib, 0}, {{32, 100}}},
      {"a grown front slides by one", {true, 40, 104, 256 * kib, 0}, {true, 41, 105, 256 * kib, 0}, {{56, 1500}}},
      {"placed anew: short again", {}, {true, 300, 364, 256 * kib, 300}, {{300, 0}, {301, 100}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frontDeadlines(c.from, c.to), c.want);
  }
}
