#pragma once
// The client contract on libtorrent-rasterbar 2.0.
#include <vector>

#include <libtorrent/torrent_handle.hpp>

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

// libtorrent's own handle behind one of this client's, for diagnostics that
// look inside the library (a bench's trace of a stalled read); an invalid
// handle for a handle of another client.
libtorrent::torrent_handle nativeHandle(TorrentHandle& h);

// How often a handle's readers made the client tell libtorrent of changed
// wants, by kind of call, and how far ahead the latest front reached.
struct WantCalls {
  std::int64_t priorities = 0;  // prioritize_pieces
  std::int64_t deadlines = 0;   // set_piece_deadline
  std::int64_t resets = 0;      // reset_piece_deadline
  std::int64_t clears = 0;      // clear_piece_deadlines
  int lastFrontMs = -1;         // the farthest deadline a reader's latest move of its front set
};
WantCalls wantCalls(TorrentHandle& h);

// How many bytes from the torrent offset on (at most max) a read would find
// at hand now.
std::int64_t readableBytes(TorrentHandle& h, std::int64_t offset, std::int64_t max);

}  // namespace p2p::ltclient
