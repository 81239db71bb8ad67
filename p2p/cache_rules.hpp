#pragma once
// The cache keeping's decisions as plain functions: which torrents an
// admission evicts, what eviction may delete, what a free-space reading
// does. The engine applies them under mu; tests drive them with tables.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "p2p/torrent_client.hpp"

namespace p2p {

// Puts ih at the head of order (newest first) and takes every torrent beyond
// keep (at least 1) off its tail; returns those, oldest first.
std::vector<InfoHash> admitToOrder(std::deque<InfoHash>& order, const InfoHash& ih, std::int64_t keep);

// What eviction removes for a torrent named name (empty: no metadata): the
// cleaned path relative to the cache folder dir, or nothing when the name
// leads to the folder itself or outside it.
std::optional<std::string> evictionTarget(const std::string& dir, const std::string& name);

enum class SpaceAction {
  none,     // a failed reading, or one between the reserve and twice it
  dropAll,  // below the reserve with storage not yet low: drop, clear, log, raise the flag
  recover,  // above twice the reserve: lower the flag
};
// One watcher pass's decision for a reading of free bytes (-1: failed).
SpaceAction spaceAction(std::int64_t free, std::int64_t reserve, bool full);

}  // namespace p2p
