#pragma once
// Parsing of the request values the engine reads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/error.hpp"
#include "p2p/torrent_client.hpp"

namespace p2p {

// Admission's reading: ASCII-lowered; not 40 bytes -> "bad info hash"; a
// non-hex character -> the hex decoder's message naming the first bad byte,
// e.g. "hex: invalid byte: U+0067 'g'".
Result<InfoHash> parseInfoHash(std::string_view raw);
// The status route's reading: any failure is "bad info hash".
std::optional<InfoHash> parseInfoHashStrict(std::string_view raw);
// idx: optional sign then decimal digits within int64, else -1.
std::int64_t parseIndex(std::string_view raw);
// Keeps tracker addresses beginning exactly with udp://, http:// or https://.
std::vector<std::string> filterTrackers(const std::vector<std::string>& trs);
// The cross-origin allow-list for the given application host.
bool originAllowed(std::string_view origin, std::string_view appHost);
// The status reply body, with its final line feed. known=false ignores the rest.
std::string statusBody(bool known, bool info, const TorrentCounters& c);

}  // namespace p2p
