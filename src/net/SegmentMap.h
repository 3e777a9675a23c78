// The bookkeeping of one download: which blocks are whole, which run of blocks each connection
// is fetching, and how work is handed out. Blocks stay the unit of hand-out, of the control
// record and of retries; a connection asks for a run of consecutive blocks in one request.
//
// A run covers [start, end) on block boundaries. Its owner writes it front to back: it claims
// bytes before writing them (Claim) and reports them once written (Written). A connection that
// runs dry takes either a piece of the longest free stretch (TakeFree) or the untouched tail of
// another run (TakeTail): the tail starts at a block boundary past everything the owner has
// claimed, and the owner's end moves back to that boundary. So no byte is handed out twice and
// no byte is written past its block.
//
// Not thread-safe: the download's lock guards it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace flvgrab {

class SegmentMap {
  public:
    struct Run {
        std::int64_t start = 0;    // first byte, on a block boundary
        std::int64_t end = 0;      // one past the last byte; moves back when the tail is taken
        std::int64_t claimed = 0;  // bytes up to here are the owner's to write
        std::int64_t written = 0;  // bytes up to here are on disk
        bool active = false;
    };
    using RunId = int;

    // `whole` (one flag per block, or empty) names the blocks already on disk.
    SegmentMap(std::int64_t length, std::int64_t blockSize, std::vector<bool> whole = {});

    std::int64_t Length() const { return length_; }
    std::int64_t BlockSize() const { return blockSize_; }
    std::int64_t BlockCount() const { return static_cast<std::int64_t>(whole_.size()); }
    std::int64_t BlockFirst(std::int64_t block) const { return block * blockSize_; }
    std::int64_t BlockEnd(std::int64_t block) const;
    std::int64_t BlockOf(std::int64_t offset) const { return offset / blockSize_; }

    bool Whole(std::int64_t block) const { return whole_[static_cast<std::size_t>(block)]; }
    const std::vector<bool>& WholeBlocks() const { return whole_; }
    std::int64_t WholeCount() const { return wholeCount_; }
    std::int64_t WholeBytes() const { return wholeBytes_; }
    bool AllWhole() const { return wholeCount_ == BlockCount(); }
    // Blocks neither whole nor part of an active run.
    std::int64_t FreeCount() const;
    int ActiveRuns() const;

    // A run from the longest stretch of free blocks: its first 1/share (rounded up), so that
    // `share` connections starting together divide the file between them. None when no block is
    // free.
    std::optional<RunId> TakeFree(int share);

    // A run from `block` through the end of the free stretch it starts; none when that block is
    // whole or held.
    std::optional<RunId> TakeAt(std::int64_t block);

    // Keeps the first 1/share (rounded up) of an active run's blocks, never less than through
    // the block that holds its claimed position; the rest becomes free.
    void Shorten(RunId id, int share);

    // The untouched tail of an active run: of the runs with at least one untouched block (past
    // the block that holds their claimed position), the one with the most that `worth` accepts.
    // The new run gets the later half of those blocks (at least one).
    std::optional<RunId> TakeTail(const std::function<bool(RunId, const Run&)>& worth);

    // Before the owner writes up to `to`: the end it may write up to now (never past the run's
    // end), which is then claimed.
    std::int64_t Claim(RunId id, std::int64_t to);
    // After the owner has written up to `to` (contiguous from the run's start): the blocks that
    // became whole with it, in order.
    std::vector<std::int64_t> Written(RunId id, std::int64_t to);
    // The run ends; its blocks that are not whole become free again.
    void Release(RunId id);

    // One connection takes the whole file in order (a server that ignores ranges): every run
    // ends, and blocks become whole as that connection's bytes pass their ends.
    void ReleaseAll();
    std::vector<std::int64_t> WholeUpTo(std::int64_t to);

    const Run& Get(RunId id) const { return runs_[static_cast<std::size_t>(id)]; }
    std::int64_t Untouched(const Run& run) const;  // blocks of the run past its claimed block

  private:
    RunId AddRun(std::int64_t start, std::int64_t end);
    bool MarkWhole(std::int64_t block);

    std::int64_t length_;
    std::int64_t blockSize_;
    std::vector<bool> whole_;
    std::vector<int> owner_;  // run holding each block, -1 for none
    std::int64_t wholeCount_ = 0;
    std::int64_t wholeBytes_ = 0;
    std::vector<Run> runs_;
    std::int64_t sequentialBlock_ = 0;  // WholeUpTo has passed the blocks before this one
};

}  // namespace flvgrab
