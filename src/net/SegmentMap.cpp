/*
 * Tracks one download's blocks: which are already on disk, which run of blocks each connection
 * holds, and how free or untouched blocks are handed out. Runs live in runs_ and are never erased,
 * so a RunId is a stable index. owner_ maps each block to the run that holds it. A connection gets
 * a run from TakeFree, TakeAt or TakeTail, then calls Claim before writing, Written after writing,
 * and Release when done. ReleaseAll and WholeUpTo take over when a single connection reads the
 * whole file in order.
 */
#include "net/SegmentMap.h"

#include <algorithm>

namespace flvgrab {

SegmentMap::SegmentMap(std::int64_t length, std::int64_t blockSize, std::vector<bool> whole)
    : length_(length), blockSize_(blockSize) {
    // The last block may be short, for example length 250 with blockSize 100 gives 3 blocks, and
    // BlockEnd(2) is 250. Flags in `whole` beyond the block count are ignored, and missing flags
    // count as not whole.
    const std::int64_t blocks = length > 0 ? (length + blockSize - 1) / blockSize : 0;
    whole_.assign(static_cast<std::size_t>(blocks), false);
    owner_.assign(static_cast<std::size_t>(blocks), -1);
    for (std::int64_t k = 0; k < blocks && k < static_cast<std::int64_t>(whole.size()); ++k)
        if (whole[static_cast<std::size_t>(k)]) MarkWhole(k);
}

std::int64_t SegmentMap::BlockEnd(std::int64_t block) const {
    return std::min(length_, (block + 1) * blockSize_);
}

bool SegmentMap::MarkWhole(std::int64_t block) {
    // A duplicate mark returns false without counting, so wholeCount_ and wholeBytes_ count each
    // block once and callers can list only the blocks that are newly whole.
    if (whole_[static_cast<std::size_t>(block)]) return false;
    whole_[static_cast<std::size_t>(block)] = true;
    ++wholeCount_;
    wholeBytes_ += BlockEnd(block) - BlockFirst(block);
    return true;
}

std::int64_t SegmentMap::FreeCount() const {
    std::int64_t free = 0;
    for (std::size_t k = 0; k < whole_.size(); ++k)
        if (!whole_[k] && owner_[k] < 0) ++free;
    return free;
}

int SegmentMap::ActiveRuns() const {
    return static_cast<int>(
        std::count_if(runs_.begin(), runs_.end(), [](const Run& r) { return r.active; }));
}

SegmentMap::RunId SegmentMap::AddRun(std::int64_t start, std::int64_t end) {
    Run run;
    run.start = start;
    run.end = end;
    run.claimed = start;
    run.written = start;
    run.active = true;
    runs_.push_back(run);
    const RunId id = static_cast<RunId>(runs_.size() - 1);
    // A new run overwrites the owner of each block it covers. This is how TakeTail moves the tail
    // blocks from the old run to the new one.
    for (std::int64_t k = BlockOf(start); k < BlockCount() && BlockFirst(k) < end; ++k)
        owner_[static_cast<std::size_t>(k)] = id;
    return id;
}

std::optional<SegmentMap::RunId> SegmentMap::TakeFree(int share) {
    std::int64_t bestFirst = -1;
    std::int64_t bestLength = 0;
    const std::int64_t blocks = BlockCount();
    for (std::int64_t k = 0; k < blocks;) {
        if (whole_[static_cast<std::size_t>(k)] || owner_[static_cast<std::size_t>(k)] >= 0) {
            ++k;
            continue;
        }
        std::int64_t e = k;
        while (e < blocks && !whole_[static_cast<std::size_t>(e)] &&
               owner_[static_cast<std::size_t>(e)] < 0)
            ++e;
        // The comparison is strict, so of equally long stretches the earliest one wins.
        if (e - k > bestLength) {
            bestFirst = k;
            bestLength = e - k;
        }
        k = e;
    }
    if (bestFirst < 0) return std::nullopt;
    const std::int64_t parts = std::max(1, share);
    // For a stretch of 10 blocks and share 4, take is (10+3)/4 = 3 blocks.
    const std::int64_t take = (bestLength + parts - 1) / parts;
    return AddRun(BlockFirst(bestFirst), BlockEnd(bestFirst + take - 1));
}

std::optional<SegmentMap::RunId> SegmentMap::TakeAt(std::int64_t block) {
    auto free = [this](std::int64_t k) {
        return !whole_[static_cast<std::size_t>(k)] && owner_[static_cast<std::size_t>(k)] < 0;
    };
    if (block < 0 || block >= BlockCount() || !free(block)) return std::nullopt;
    std::int64_t e = block;
    while (e < BlockCount() && free(e)) ++e;
    return AddRun(BlockFirst(block), BlockEnd(e - 1));
}

void SegmentMap::Shorten(RunId id, int share) {
    Run& run = runs_[static_cast<std::size_t>(id)];
    if (!run.active || run.end <= run.start) return;
    const std::int64_t first = BlockOf(run.start);
    const std::int64_t blocks = BlockOf(run.end - 1) + 1 - first;
    const std::int64_t parts = std::max(1, share);
    // The run never shrinks below the block that holds its claim, and always keeps at least one
    // block, because a claim still at start counts as block first. For example, blockSize 100, a
    // run over 0..1000, share 3 and claimed 550: keep is max(4, 6) = 6, so end becomes 600 and
    // blocks 6..9 become free.
    const std::int64_t keep =
        std::max((blocks + parts - 1) / parts,
                 BlockOf(std::max(run.claimed, run.start + 1) - 1) + 1 - first);
    if (keep >= blocks) return;
    run.end = BlockFirst(first + keep);
    for (std::int64_t k = first + keep; k < first + blocks; ++k)
        if (owner_[static_cast<std::size_t>(k)] == id) owner_[static_cast<std::size_t>(k)] = -1;
}

std::int64_t SegmentMap::Untouched(const Run& run) const {
    if (!run.active || run.end <= run.start) return 0;
    // The claimed block itself counts as touched even if it is only partly claimed, so that block
    // is never handed to anyone else.
    const std::int64_t firstUntouched = BlockOf(run.claimed) + 1;
    const std::int64_t endBlock = BlockOf(run.end - 1) + 1;
    return std::max<std::int64_t>(0, endBlock - firstUntouched);
}

std::optional<SegmentMap::RunId> SegmentMap::TakeTail(
    const std::function<bool(RunId, const Run&)>& worth) {
    std::vector<RunId> candidates;
    for (RunId id = 0; id < static_cast<RunId>(runs_.size()); ++id)
        if (Untouched(runs_[static_cast<std::size_t>(id)]) > 0) candidates.push_back(id);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [this](RunId a, RunId b) { return Untouched(Get(a)) > Untouched(Get(b)); });
    for (RunId id : candidates) {
        if (!worth(id, Get(id))) continue;
        const Run& run = Get(id);
        const std::int64_t untouched = Untouched(run);
        // For example, with the claim in block 3 and the run ending in block 9: untouched is 6 and
        // split is 4+3 = 7. The owner keeps blocks up to 6 and the new run takes 7..9. The split
        // always lies past the claimed block, so the owner's end stays above its claim.
        const std::int64_t split = BlockOf(run.claimed) + 1 + untouched / 2;
        const std::int64_t oldEnd = run.end;
        runs_[static_cast<std::size_t>(id)].end = BlockFirst(split);
        return AddRun(BlockFirst(split), oldEnd);
    }
    return std::nullopt;
}

std::int64_t SegmentMap::Claim(RunId id, std::int64_t to) {
    Run& run = runs_[static_cast<std::size_t>(id)];
    const std::int64_t allowed = std::min(to, run.end);
    // The claim only ever moves forward, and never past the run's current end.
    run.claimed = std::max(run.claimed, allowed);
    return allowed;
}

std::vector<std::int64_t> SegmentMap::Written(RunId id, std::int64_t to) {
    Run& run = runs_[static_cast<std::size_t>(id)];
    std::vector<std::int64_t> became;
    const std::int64_t from = run.written;
    // The written mark never goes past the claim, so it cannot reach blocks that TakeTail has
    // already moved to another run.
    run.written = std::max(run.written, std::min(to, run.claimed));
    for (std::int64_t k = BlockOf(from); k < BlockCount() && BlockEnd(k) <= run.written; ++k) {
        // For example, blockSize 100 and a run from 200 with written going from 200 to 350: block
        // 2 (ending at 300) becomes whole, while block 3 (ending at 400) stops the loop.
        if (BlockFirst(k) >= run.start && MarkWhole(k)) became.push_back(k);
    }
    return became;
}

void SegmentMap::Release(RunId id) {
    Run& run = runs_[static_cast<std::size_t>(id)];
    run.active = false;
    // Whole flags stay as they are. Only ownership is dropped, so unfinished blocks count in
    // FreeCount again.
    for (auto& owner : owner_)
        if (owner == id) owner = -1;
}

void SegmentMap::ReleaseAll() {
    for (Run& run : runs_) run.active = false;
    std::fill(owner_.begin(), owner_.end(), -1);
}

std::vector<std::int64_t> SegmentMap::WholeUpTo(std::int64_t to) {
    std::vector<std::int64_t> became;
    // sequentialBlock_ only moves forward. Blocks that were already whole are passed over without
    // being listed again.
    for (; sequentialBlock_ < BlockCount() && BlockEnd(sequentialBlock_) <= to; ++sequentialBlock_)
        if (MarkWhole(sequentialBlock_)) became.push_back(sequentialBlock_);
    return became;
}

}  // namespace flvgrab
