// The cache keeping's decisions alone: the retention order, what eviction
// may delete, and the watcher's reading of free space.
#include <gtest/gtest.h>

#include <limits>

#include "p2p/cache_rules.hpp"

namespace {

using p2p::SpaceAction;

p2p::InfoHash ih(int n) {
  p2p::InfoHash h;
  h.bytes[0] = static_cast<std::uint8_t>(n);
  return h;
}

std::vector<int> numbers(const auto& hashes) {
  std::vector<int> out;
  for (auto& h : hashes) out.push_back(h.bytes[0]);
  return out;
}

TEST(CacheRules, AdmissionEvictsTheOldestBeyondKeep) {
  struct Case {
    std::int64_t keep;
    std::vector<int> before;  // newest first
    int admitted;
    std::vector<int> after, evicted;
  };
  const std::vector<Case> cases = {
      {1, {}, 1, {1}, {}},
      {1, {1}, 2, {2}, {1}},
      {2, {2, 1}, 3, {3, 2}, {1}},
      {3, {2, 1}, 3, {3, 2, 1}, {}},
      // Keep shrank below what is held: every torrent past it goes, oldest first.
      {1, {3, 2, 1}, 4, {4}, {1, 2, 3}},
      // The newcomer itself is never evicted, whatever keep says.
      {0, {1}, 2, {2}, {1}},
  };
  for (auto& c : cases) {
    std::deque<p2p::InfoHash> order;
    for (int n : c.before) order.push_back(ih(n));
    auto evicted = p2p::admitToOrder(order, ih(c.admitted), c.keep);
    EXPECT_EQ(numbers(order), c.after) << "keep " << c.keep << ", admitted " << c.admitted;
    EXPECT_EQ(numbers(evicted), c.evicted) << "keep " << c.keep << ", admitted " << c.admitted;
  }
}

TEST(CacheRules, EvictionDeletesOnlyInsideTheCacheFolder) {
  const std::string dir = "/c/p2p";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"movie.mkv", "movie.mkv"},
      {"show", "show"},
      {"a//b/./c", "a/b/c"},
      {"/abs", "abs"},
      {"a/../b", "b"},
      {"-", "-"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"../x", std::nullopt},
      {"a/../..", std::nullopt},
      {"/", std::nullopt},
  };
  for (auto& [name, want] : cases) EXPECT_EQ(p2p::evictionTarget(dir, name), want) << '"' << name << '"';
}

TEST(CacheRules, AReadingOfFreeSpaceAgainstTheReserve) {
  const std::int64_t r = 1000, big = std::numeric_limits<std::int64_t>::max() / 2 + 10;
  struct Case {
    std::int64_t free, reserve;
    bool full;
    SpaceAction want;
  };
  const std::vector<Case> cases = {
      {-1, r, false, SpaceAction::none},  // a failed reading changes nothing
      {-1, r, true, SpaceAction::none},
      {r - 1, r, false, SpaceAction::dropAll},
      {r - 1, r, true, SpaceAction::none},  // once per fall below
      {0, r, false, SpaceAction::dropAll},
      {r, r, false, SpaceAction::none},  // equal: neither way
      {r, r, true, SpaceAction::none},
      {2 * r, r, true, SpaceAction::none},
      {2 * r + 1, r, true, SpaceAction::recover},
      {2 * r + 1, r, false, SpaceAction::recover},
      // A reserve whose double does not fit in 64 bits.
      {big, big, false, SpaceAction::none},
      {big - 1, big, false, SpaceAction::dropAll},
      {std::numeric_limits<std::int64_t>::max(), big, true, SpaceAction::none},
  };
  for (auto& c : cases)
    EXPECT_EQ(p2p::spaceAction(c.free, c.reserve, c.full), c.want)
        << "free " << c.free << ", reserve " << c.reserve << ", full " << c.full;
}

}  // namespace
