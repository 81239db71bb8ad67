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
// its storage opened, in the order they failed (a piece may repeat). Their
// bytes were unmarked at that moment, so reads wait for the refetch.
std::vector<int> failedPieces(TorrentHandle& h);

}  // namespace p2p::ltclient
