// When a waited block counts as wedged, and what the watch does about a
// wedge that lasts.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "p2p/lt/stall_watch.hpp"

using p2p::ltclient::StallWatch;
using p2p::ltclient::WaitedBlock;
using namespace std::chrono_literals;

namespace {
// The defaults describe the common case: the peer asked is still connected and libtorrent does not
// have the piece yet.
WaitedBlock block(int piece, std::chrono::seconds waited, WaitedBlock::State state, int holders,
                  bool askedConnected = true, bool had = false) {
  WaitedBlock b;
  b.piece = piece;
  b.waited = waited;
  b.state = state;
  // For a requested block the rows count only peers other than the one asked, so 0 means nobody
  // else could send it.
  b.holders = holders;
  b.askedPeerConnected = askedConnected;
  b.had = had;
  return b;
}
}  // namespace

TEST(StallWatch, WedgedOnlyWhenAPeerCouldServeAndNobodyFetches) {
  using S = WaitedBlock::State;
  struct Case {
    const char* name;
    WaitedBlock b;
    bool wedged;
  };
  // The limit is inclusive: 5 s counts and 4 s does not. Most rows that must not be wedged wait 60
  // s, so that only the state or the holders can explain the answer. The last row is wedged with 0
  // holders, because a piece libtorrent already has needs no peer.
  const Case cases[] = {
      {"nobody fetches, a peer has it", block(1, 5s, S::none, 1), true},
      {"not long enough yet", block(1, 4s, S::none, 3), false},
      {"no unchoking peer has it: waiting for peers", block(1, 60s, S::none, 0), false},
      {"kept by the peer asked, another could send it", block(1, 5s, S::requested, 1), true},
      {"asked of the only peer that has it: a slow peer", block(1, 60s, S::requested, 0), false},
      {"asked of a peer that is gone", block(1, 5s, S::requested, 1, false), true},
      {"on its way to disk", block(1, 60s, S::writing, 1), false},
      {"received, piece not yet checked", block(1, 60s, S::finished, 1), false},
      {"libtorrent has the piece, no reader woke", block(1, 5s, S::none, 0, true, true), true},
  };
  for (const auto& c : cases) EXPECT_EQ(StallWatch::wedged(c.b), c.wedged) << c.name;
}

TEST(StallWatch, LighterActionsFirstUntilTheWedgeEnds) {
  using S = WaitedBlock::State;
  using A = StallWatch::Action;
  const auto again = StallWatch::kAgain;
  struct Case {
    const char* name;
    S state;
    bool askedConnected;
    // The index into this list is also the round the watch must report.
    std::vector<A> actions;  // one per kAgain while it stays wedged
  };
  // The lists run past the first change of action to show that the last one repeats. Only a block
  // held by a connected peer moves on to letGo, from round 2.
  const Case cases[] = {
      {"nobody fetches it", S::none, true, {A::replaceDeadline, A::loosen, A::loosen, A::loosen}},
      {"a peer keeps it", S::requested, true, {A::replaceDeadline, A::loosen, A::letGo, A::letGo}},
      {"asked of a peer gone", S::requested, false, {A::replaceDeadline, A::loosen, A::loosen}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new watch for each case, since rounds and times carry over from one look to the next.
    StallWatch w;
    auto t = StallWatch::Clock::time_point{} + 100s;
    // Two readers at piece 7; piece 9 still too fresh to count.
    const std::vector<WaitedBlock> stuck{block(7, 5s, c.state, 1, c.askedConnected),
                                         block(7, 6s, c.state, 1, c.askedConnected), block(9, 4s, S::none, 1)};
    for (std::size_t i = 0; i < c.actions.size(); ++i) {
      // The two readers at piece 7 must come back as one step, not two.
      auto s = w.look(t, stuck);
      // ASSERT stops the test here, because s[0] below would read past the end of an empty result.
      ASSERT_EQ(s.size(), 1u) << "look " << i;
      EXPECT_EQ(s[0].piece, 7);
      EXPECT_EQ(s[0].action, c.actions[i]) << "look " << i;
      EXPECT_EQ(s[0].round, static_cast<int>(i));
      // Nothing more until kAgain has passed.
      EXPECT_TRUE(w.look(t + again - 1ms, stuck).empty()) << "look " << i;
      // Stepping by exactly kAgain shows that the next action is due at that moment, while the
      // look 1 ms earlier gave nothing.
      t += again;
    }
    // Fetched: forgotten, and a later wedge starts light again.
    EXPECT_TRUE(w.look(t, {block(7, 9s, S::writing, 1)}).empty());
    // The last action was more than kAgain ago, so something is due either way. Only a forgotten
    // round explains replaceDeadline here instead of the next heavier action.
    auto s = w.look(t + 1s, stuck);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].action, A::replaceDeadline);
    EXPECT_TRUE(w.look(t + 30s, {}).empty()) << "nothing waits: nothing done";
  }
}

TEST(StallWatch, APieceLibtorrentHasIsReportedOnce) {
  using S = WaitedBlock::State;
  StallWatch w;
  auto t = StallWatch::Clock::time_point{} + 100s;
  // With 0 holders, the had flag alone makes this block count.
  const std::vector<WaitedBlock> had{block(3, 5s, S::none, 0, true, true)};
  auto s = w.look(t, had);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].action, StallWatch::Action::report);
  // The block stays wedged in these 19 looks, one second apart, and the report must not repeat.
  for (int i = 1; i < 20; ++i) EXPECT_TRUE(w.look(t + i * 1s, had).empty()) << "look " << i;
}

TEST(StallWatch, AReadNoPeerCanServeAfterAFailedPieceForgetsThePeersNowAndThen) {
  using S = WaitedBlock::State;
  using A = StallWatch::Action;
  auto t = StallWatch::Clock::time_point{} + 100s;
  // With 0 holders this block is not wedged, so the answer comes from the separate rule that
  // look's third argument, a failed piece, switches on. That rule wants 10 s of waiting, since 9 s
  // gives nothing.
  const std::vector<WaitedBlock> orphan{block(4, 10s, S::none, 0)};
  {
    // These looks get their own watch so that they cannot affect the timing checked below.
    StallWatch w;
    EXPECT_TRUE(w.look(t, orphan, false).empty()) << "no failed piece: waiting for peers";
    EXPECT_TRUE(w.look(t, {block(4, 9s, S::none, 0)}, true).empty()) << "not long enough yet";
  }
  StallWatch w;
  auto s = w.look(t, orphan, true);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].piece, 4);
  EXPECT_EQ(s[0].action, A::forgetPeers);
  EXPECT_TRUE(w.look(t + StallWatch::kForgetEvery - 1s, orphan, true).empty()) << "at most once in kForgetEvery";
  // The interval is inclusive: one second short of kForgetEvery gives nothing, exactly
  // kForgetEvery acts again.
  s = w.look(t + StallWatch::kForgetEvery, orphan, true);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].action, A::forgetPeers);
}
