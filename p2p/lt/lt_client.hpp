#pragma once
// The client contract on libtorrent-rasterbar 2.0.
#include <vector>

#include "p2p/error.hpp"
#include "p2p/torrent_client.hpp"

namespace p2p::ltclient {

// Starts a session listening on one system-chosen port. Fails, with nothing
// left open, when no peer socket could be bound.
Result<TorrentClientPtr> startClient(const ClientSettings& s);

// The pieces of a handle of this client that failed their hash check since
// its storage opened, in the order libtorrent finished clearing them (a
// piece may repeat). None of their bytes is readable from the failure on
// until the refetch has been written.
std::vector<int> failedPieces(TorrentHandle& h);

// How many bytes from the torrent offset on (at most max) a read would find
// at hand now.
std::int64_t readableBytes(TorrentHandle& h, std::int64_t offset, std::int64_t max);

}  // namespace p2p::ltclient
