#pragma once
// The client contract on libtorrent-rasterbar 2.0.
#include "p2p/error.hpp"
#include "p2p/torrent_client.hpp"

namespace p2p::ltclient {

// Starts a session listening on one system-chosen port. Fails, with nothing
// left open, when no peer socket could be bound.
Result<TorrentClientPtr> startClient(const ClientSettings& s);

}  // namespace p2p::ltclient
