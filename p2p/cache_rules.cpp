#include "p2p/cache_rules.hpp"

#include "p2p/http/path.hpp"

namespace p2p {

std::vector<InfoHash> admitToOrder(std::deque<InfoHash>& order, const InfoHash& ih, std::int64_t keep) {
  order.push_front(ih);
  std::vector<InfoHash> evicted;
  while (static_cast<std::int64_t>(order.size()) > std::max<std::int64_t>(keep, 1)) {
    evicted.push_back(order.back());
    order.pop_back();
  }
  return evicted;
}

std::optional<std::string> evictionTarget(const std::string& dir, const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::string t = http::joinPath(dir, http::cleanPath(name));
  // Only what lies strictly inside the cache folder is ever removed.
  if (t.size() > dir.size() + 1 && t.compare(0, dir.size(), dir) == 0 && t[dir.size()] == '/')
    return t.substr(dir.size() + 1);
  return std::nullopt;
}

SpaceAction spaceAction(std::int64_t free, std::int64_t reserve, bool full) {
  if (free < 0) return SpaceAction::none;
  if (free < reserve) return full ? SpaceAction::none : SpaceAction::dropAll;
  // free > 2 × reserve, without the doubling that overflows for huge reserves.
  if (free > reserve && free - reserve > reserve) return SpaceAction::recover;
  return SpaceAction::none;
}

}  // namespace p2p
