#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "p2p/torrent_client.hpp"

namespace p2p {

extern const std::set<std::string, std::less<>> videoExtensions;

// The named file when 0 <= index < count; otherwise the largest video, or the
// largest file when none is a video; none for a torrent without files.
std::optional<TorrentFile> pickFile(const std::vector<TorrentFile>& files, std::int64_t index);
std::optional<TorrentFile> pickFile(TorrentHandle& t, std::int64_t index);

}  // namespace p2p
