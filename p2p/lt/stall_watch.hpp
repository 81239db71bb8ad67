#pragma once
// A reader that waits for a block nobody fetches, or that a peer was asked
// for and keeps, though another peer that unchokes us has the piece:
// libtorrent's picker has wedged on that piece and may leave the stream
// stopped for good. A peer that keeps one request while it answers others
// is never timed out (its last piece is always recent), and a deadline
// piece's blocks are asked of a second peer only once libtorrent knows how
// long deadline pieces take, which it learns only from one that passed.
// Pure: the client feeds it what libtorrent says of the waited blocks once
// a second and carries out what it answers.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace p2p::ltclient {

// What libtorrent says of one block that a reader waits for.
struct WaitedBlock {
  enum class State { none, requested, writing, finished };
  int piece = 0;
  int block = 0;  // inside the piece
  std::chrono::steady_clock::duration waited{};
  bool had = false;  // libtorrent has the whole piece (checked)
  State state = State::none;
  bool askedPeerConnected = true;  // when requested: the peer asked is still connected
  // Connected peers that unchoke us and have the piece, the peer the block
  // was asked of aside.
  int holders = 0;
};

class StallWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // A read waits this long for a block nobody fetches before we act. Far
  // beyond a pick's usual delay: libtorrent asks for a deadline piece at
  // its next second tick, and for anything else on its next event.
  static constexpr Clock::duration kAfter = std::chrono::seconds(5);
  // Between two actions on a piece that stays wedged.
  static constexpr Clock::duration kAgain = std::chrono::seconds(3);
  // A read waits this long with no peer that has its piece, after a
  // failed piece, before every peer is forgotten; and at most once in this
  // long.
  static constexpr Clock::duration kOrphanAfter = std::chrono::seconds(10);
  static constexpr Clock::duration kForgetEvery = std::chrono::seconds(30);

  enum class Action {
    // libtorrent holds the piece, checked, yet its blocks never became
    // readable: a write completion we missed. Nothing here can tell which
    // bytes are in the file, so it is only reported.
    report,
    // The piece's deadline entry is made anew: it re-enters libtorrent's
    // deadline list with fresh timers and is picked at the next tick.
    replaceDeadline,
    // Every deadline is taken away for a moment, so that libtorrent's
    // ordinary picker (which takes only deadline pieces while there are
    // any) and its end game run; they come back at the next tick.
    loosen,
    // The peer that keeps the block's request is let go: libtorrent hands
    // all of its requests back at once. Last, as it loses a peer.
    letGo,
    // No peer left has the piece, and a piece failed its check (after
    // which libtorrent bans peers): every peer is forgotten, bans too, and
    // the trackers are asked again. libtorrent bans the one peer it can name as the sender of a
    // failed piece, and blocks of a peer that has left name nobody: an
    // honest seeder that completed a piece a liar had tainted and left was
    // banned as the liar, and with it went the only copy of the file. A
    // liar that comes back is caught again.
    forgetPeers,
  };
  struct Step {
    int piece;
    Action action;
    int round;  // 0 the first action on this piece's wedge, then 1, 2, ...
  };

  // One look, at most once a second. A piece is acted on when one of its
  // waited blocks is wedged; it is forgotten once none is. `failed`: a
  // piece of the torrent failed its check since the last forgetPeers.
  std::vector<Step> look(Clock::time_point now, const std::vector<WaitedBlock>& blocks, bool failed = false);

  // A block is wedged when a read has waited kAfter for it and another
  // peer that unchokes us could send it: nobody is fetching it, or the peer
  // asked has kept it all that time.
  static bool wedged(const WaitedBlock& b);
  // A block is orphaned when a read has waited kOrphanAfter for it and no
  // connected peer but perhaps the one asked has its piece.
  static bool orphaned(const WaitedBlock& b);

 private:
  struct Wedge {
    Clock::time_point last;  // the last action
    int round = 0;
  };
  std::map<int, Wedge> wedges_;
  std::optional<Clock::time_point> forgot_;  // the last forgetPeers
};

// One line of what libtorrent said of a wedged block, for the log.
std::string describe(const WaitedBlock& b);

}  // namespace p2p::ltclient
