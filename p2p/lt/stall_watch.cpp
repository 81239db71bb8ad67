/*
 * Turns a snapshot of the blocks readers wait for into steps against wedged pieces. Wedged blocks
 * are folded by piece, so several blocks of one piece cause one escalating step. The rounds live
 * in wedges_ between calls, and a piece with no wedged block loses its entry, so its next wedge
 * starts again at round 0.
 */
#include "p2p/lt/stall_watch.hpp"

#include <cstdio>

namespace p2p::ltclient {

bool StallWatch::wedged(const WaitedBlock& b) {
  if (b.waited < kAfter) return false;
  // Tested before holders, since a piece libtorrent already has needs no peer to count as wedged.
  if (b.had) return true;
  if (b.holders == 0) return false;  // waiting for peers is no wedge
  return b.state == WaitedBlock::State::none || b.state == WaitedBlock::State::requested;
}

bool StallWatch::orphaned(const WaitedBlock& b) { return b.waited >= kOrphanAfter && !b.had && b.holders == 0; }

std::vector<StallWatch::Step> StallWatch::look(Clock::time_point now, const std::vector<WaitedBlock>& blocks,
                                               bool failed) {
  struct Seen {
    bool had = false, kept = false;  // libtorrent has it; a connected peer keeps a block of it
  };
  std::map<int, Seen> pieces;
  for (const auto& b : blocks)
    if (wedged(b)) {
      auto& s = pieces[b.piece];
      s.had = s.had || b.had;
      s.kept = s.kept || (b.state == WaitedBlock::State::requested && b.askedPeerConnected);
    }
  std::erase_if(wedges_, [&](const auto& w) { return !pieces.count(w.first); });

  std::vector<Step> steps;
  for (auto [piece, seen] : pieces) {
    auto [it, fresh] = wedges_.try_emplace(piece);
    auto& w = it->second;
    // A piece that is had is reported once per wedge. Others wait kAgain: wedged from 0 s on, a
    // piece gets replaceDeadline at 0, loosen at 3 and, if a connected peer keeps a block, letGo
    // from 6.
    if (!fresh && (seen.had || now - w.last < kAgain)) continue;
    if (!fresh) ++w.round;
    w.last = now;
    // Lighter actions first; a wedge that outlasts them gets the next.
    Action a = seen.had       ? Action::report
               : w.round == 0 ? Action::replaceDeadline
               : w.round == 1 ? Action::loosen
               : seen.kept    ? Action::letGo
                              : Action::loosen;
    steps.push_back({piece, a, w.round});
  }
  if (failed && (!forgot_ || now - *forgot_ >= kForgetEvery))
    for (const auto& b : blocks)
      if (orphaned(b)) {
        // Set only when a step goes out, so a failure without an orphaned block does not start the
        // 30 s pause.
        forgot_ = now;
        steps.push_back({b.piece, Action::forgetPeers, 0});
        break;
      }
  return steps;
}

std::string describe(const WaitedBlock& b) {
  // Indexed by the value of State, so the order must match the enum.
  static const char* const states[] = {"none", "requested", "writing", "finished"};
  auto secs = std::chrono::duration_cast<std::chrono::milliseconds>(b.waited).count() / 1000.0;
  char buf[256];
  std::snprintf(buf, sizeof buf, "piece %d block %d: waited %.1f s, %s, block %s%s, %d other unchoking peer%s with the piece",
                b.piece, b.block, secs, b.had ? "had" : "not had", states[static_cast<int>(b.state)],
                b.state == WaitedBlock::State::requested && !b.askedPeerConnected ? " of a peer gone" : "", b.holders,
                b.holders == 1 ? "" : "s");
  return buf;
}

}  // namespace p2p::ltclient
