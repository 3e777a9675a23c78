// Hand-out and take-over of runs of blocks, without a network.
#include "net/SegmentMap.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace flvgrab {
namespace {

constexpr std::int64_t B = 100;  // a small block size keeps the numbers readable

using RunId = SegmentMap::RunId;

TEST(SegmentMap, ConnectionsStartingTogetherDivideTheFile) {
    SegmentMap map(2050, B);  // 21 blocks, the last one 50 bytes
    ASSERT_EQ(map.BlockCount(), 21);
    EXPECT_EQ(map.BlockEnd(20), 2050);
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;
    for (int taken = 0; taken < 5; ++taken) {
        auto id = map.TakeFree(5 - map.ActiveRuns());
        ASSERT_TRUE(id);
        runs.emplace_back(map.Get(*id).start, map.Get(*id).end);
    }
    EXPECT_EQ(runs, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                        {0, 500}, {500, 900}, {900, 1300}, {1300, 1700}, {1700, 2050}}));
    EXPECT_FALSE(map.TakeFree(1));
    EXPECT_EQ(map.FreeCount(), 0);
}

// The first answer's run: from a given block through its free stretch; on a split it keeps its
// share, never less than through the block it has claimed into, and the rest is free again.
TEST(SegmentMap, FirstRunTakesItsStretchAndShortensToItsShare) {
    std::vector<bool> whole(12, false);
    for (int k : {0, 1, 9}) whole[static_cast<std::size_t>(k)] = true;
    SegmentMap map(1150, B, whole);  // 12 blocks, the last one 50 bytes
    EXPECT_FALSE(map.TakeAt(1)) << "a whole block";
    EXPECT_FALSE(map.TakeAt(12)) << "past the end";
    auto run = map.TakeAt(2);
    ASSERT_TRUE(run);
    EXPECT_EQ(map.Get(*run).start, 200);
    EXPECT_EQ(map.Get(*run).end, 900);  // up to the whole block 9
    EXPECT_FALSE(map.TakeAt(5)) << "a held block";

    struct Case {
        std::int64_t claimTo;
        int share;
        std::int64_t end;
    };
    for (const Case& c : {Case{200, 3, 500}, Case{250, 7, 300}, Case{650, 3, 700},
                          Case{200, 1, 900}, Case{890, 2, 900}}) {
        SegmentMap m(1150, B, whole);
        auto id = m.TakeAt(2);
        ASSERT_TRUE(id);
        m.Claim(*id, c.claimTo);
        m.Shorten(*id, c.share);
        EXPECT_EQ(m.Get(*id).end, c.end) << c.claimTo << " / " << c.share;
        // Everything past the new end is free again: the others divide it.
        EXPECT_EQ(m.FreeCount(), (900 - c.end) / B + 2) << c.claimTo << " / " << c.share;
        EXPECT_EQ(m.Claim(*id, 1150), c.end) << "the owner writes past its new end";
    }
}

TEST(SegmentMap, WholeBlocksAreNeverHandedOut) {
    std::vector<bool> whole(10, false);
    for (int k : {0, 1, 2, 5, 9}) whole[static_cast<std::size_t>(k)] = true;
    SegmentMap map(1000, B, whole);
    EXPECT_EQ(map.WholeCount(), 5);
    EXPECT_EQ(map.WholeBytes(), 500);
    // The longest free stretch first: blocks 6..8, then 3..4.
    auto a = map.TakeFree(1);
    ASSERT_TRUE(a);
    EXPECT_EQ(map.Get(*a).start, 600);
    EXPECT_EQ(map.Get(*a).end, 900);
    auto b = map.TakeFree(1);
    ASSERT_TRUE(b);
    EXPECT_EQ(map.Get(*b).start, 300);
    EXPECT_EQ(map.Get(*b).end, 500);
    EXPECT_FALSE(map.TakeFree(1));
}

TEST(SegmentMap, BlocksBecomeWholeAsTheirLastByteIsWritten) {
    SegmentMap map(1000, B);
    RunId run = *map.TakeFree(1);
    EXPECT_EQ(map.Claim(run, 150), 150);
    EXPECT_EQ(map.Written(run, 150), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(map.Claim(run, 420), 420);
    EXPECT_EQ(map.Written(run, 420), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(map.WholeCount(), 4);
    // Released half-way, the block in progress is free again, not whole.
    map.Release(run);
    EXPECT_FALSE(map.Whole(4));
    EXPECT_EQ(map.FreeCount(), 6);
    auto again = map.TakeFree(1);
    ASSERT_TRUE(again);
    EXPECT_EQ(map.Get(*again).start, 400);
}

TEST(SegmentMap, TailIsSplitPastTheClaimedBlockAndTheOwnerStopsThere) {
    SegmentMap map(1000, B);
    RunId owner = *map.TakeFree(1);  // all ten blocks
    map.Claim(owner, 250);           // working in block 2
    map.Written(owner, 200);         // block 2 claimed but not yet on disk
    auto tail = map.TakeTail([](RunId, const SegmentMap::Run&) { return true; });
    ASSERT_TRUE(tail);
    // Untouched: blocks 3..9 (seven); the new run gets the later half, from block 6.
    EXPECT_EQ(map.Get(*tail).start, 600);
    EXPECT_EQ(map.Get(*tail).end, 1000);
    EXPECT_EQ(map.Get(owner).end, 600);
    // The owner is clipped at its new end; nothing of the taker's run is ever its to write.
    EXPECT_EQ(map.Claim(owner, 700), 600);
    EXPECT_EQ(map.Claim(*tail, 640), 640);
}

TEST(SegmentMap, TheLongestTailIsTakenAndOnlyWhenWorthIt) {
    SegmentMap map(1000, B);
    RunId a = *map.TakeFree(2);  // blocks 0..4
    RunId b = *map.TakeFree(1);  // blocks 5..9
    map.Claim(a, 10);            // four untouched blocks
    map.Claim(b, 810);           // one untouched block
    std::set<RunId> asked;
    auto none = map.TakeTail([&](RunId id, const SegmentMap::Run&) {
        asked.insert(id);
        return false;
    });
    EXPECT_FALSE(none);
    EXPECT_EQ(asked, (std::set<RunId>{a, b}));
    EXPECT_EQ(map.Get(a).end, 500) << "a refused take-over changed nothing";
    auto onlyB = map.TakeTail([&](RunId id, const SegmentMap::Run&) { return id == b; });
    ASSERT_TRUE(onlyB);
    EXPECT_EQ(map.Get(*onlyB).start, 900);  // the one untouched block
    EXPECT_EQ(map.Get(b).end, 900);
    auto fromA = map.TakeTail([](RunId, const SegmentMap::Run&) { return true; });
    ASSERT_TRUE(fromA);
    EXPECT_EQ(map.Get(*fromA).start, 300);  // blocks 1..4 untouched: the later two
}

TEST(SegmentMap, NothingToTakeFromARunInItsLastBlock) {
    SegmentMap map(300, B);
    RunId run = *map.TakeFree(1);
    map.Claim(run, 250);
    EXPECT_EQ(map.Untouched(map.Get(run)), 0);
    EXPECT_FALSE(map.TakeTail([](RunId, const SegmentMap::Run&) { return true; }));
}

// A random schedule of claims, writes and take-overs: no byte is claimed by two runs, and in
// the end every block is whole exactly once.
TEST(SegmentMap, NoByteIsClaimedTwiceWhateverTheSchedule) {
    for (unsigned seed = 1; seed <= 50; ++seed) {
        SCOPED_TRACE(seed);
        unsigned state = seed;
        auto next = [&state](unsigned n) {
            state = state * 1103515245u + 12345u;
            return (state >> 8) % n;
        };
        SegmentMap map(3333, B);
        std::vector<int> owner(3333, -1);
        std::vector<RunId> active;
        std::int64_t becameWhole = 0;
        for (int step = 0; step < 5000 && !map.AllWhole(); ++step) {
            if (active.size() < 4 && next(3) == 0) {
                auto id = map.TakeFree(4 - static_cast<int>(active.size()));
                if (!id) id = map.TakeTail([&](RunId, const SegmentMap::Run&) { return next(2); });
                if (id) active.push_back(*id);
                continue;
            }
            if (active.empty()) continue;
            const std::size_t pick = next(static_cast<unsigned>(active.size()));
            const RunId id = active[pick];
            const SegmentMap::Run run = map.Get(id);
            const std::int64_t to = map.Claim(id, run.written + 1 + next(150));
            for (std::int64_t byte = run.written; byte < to; ++byte) {
                ASSERT_TRUE(owner[byte] == -1 || owner[byte] == id) << "byte " << byte;
                owner[byte] = id;
            }
            becameWhole += static_cast<std::int64_t>(map.Written(id, to).size());
            if (to >= map.Get(id).end) {
                map.Release(id);
                active.erase(active.begin() + static_cast<std::ptrdiff_t>(pick));
            }
        }
        EXPECT_TRUE(map.AllWhole());
        EXPECT_EQ(becameWhole, map.BlockCount());
        for (std::int64_t byte = 0; byte < 3333; ++byte) ASSERT_NE(owner[byte], -1);
    }
}

}  // namespace
}  // namespace flvgrab
