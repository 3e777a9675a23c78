/*
 * Hands out the files of an ordered list of videos, at most `jobs` transfers at once, and ends the
 * videos strictly in order. Step drives the run: under mutex_ it takes in the transfers that have
 * ended, then starts files in video order until `jobs` are running. Each transfer's ended observer
 * bumps wake_, which WaitForChange sleeps on. Videos end either on joinThread_ (JoinLoop, woken
 * through joinWake_ by Add, Close, Step and Stop) or on the caller's thread through EndInOrder.
 * Both paths go through EndVideo, which advances ended_. Step gathers its events under the lock
 * and emits them after releasing it.
 */
#include "engine/Scheduler.h"

#include <algorithm>
#include <stdexcept>

namespace flvgrab {

// Example: jobs 3 asking 8 gives 16/3 = 5 each, 15 in flight. Jobs 20 is clamped to 16 and gives 1
// each. Connections 0 is treated as 1.
int ConnectionsPerFile(int jobs, int connections) {
    jobs = std::clamp(jobs, 1, kMostConnectionsInFlight);
    connections = std::max(connections, 1);
    return std::clamp(kMostConnectionsInFlight / jobs, 1, connections);
}

// The counter is bumped under the mutex, so a waiter that checks `changes` before sleeping cannot
// miss this notify.
void Scheduler::Wake::Notify() {
    {
        std::lock_guard lock(mutex);
        ++changes;
    }
    changed.notify_all();
}

Scheduler::Scheduler(ScheduleSettings settings)
    : settings_(std::move(settings)), wake_(std::make_shared<Wake>()) {
    settings_.jobs = std::clamp(settings_.jobs, 1, kMostConnectionsInFlight);
    connectionsPerFile_ = ConnectionsPerFile(settings_.jobs, settings_.connections);
    if (!settings_.start) settings_.start = DefaultFileStarter();
    // joinThread_ is the last member, so everything JoinLoop reads is initialized before the
    // thread starts.
    if (settings_.joinWhenReady) joinThread_ = std::thread([this] { JoinLoop(); });
}

Scheduler::~Scheduler() {
    std::vector<Running> running;
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        // The transfers are copied so that Stop is called outside the lock.
        running = running_;
    }
    joinWake_.notify_all();
    for (const Running& r : running) r.transfer->Stop();
    // The join is not interrupted: destruction waits for a video's Finish already in hand.
    if (joinThread_.joinable()) joinThread_.join();
}

int Scheduler::Add(std::shared_ptr<VideoDownload> video) {
    int index = 0;
    {
        std::lock_guard lock(mutex_);
        index = static_cast<int>(videos_.size());
        // firstRow_ holds the number of files in the videos before this one. Example: videos of 3
        // and 2 files get 0 and 3, so file 1 of video 1 is row 3+1+1 = 5.
        firstRow_.push_back(rows_);
        rows_ += video->FileCount();
        videos_.push_back(std::move(video));
    }
    // JoinLoop may be waiting with every earlier video ended, and must check the new one.
    joinWake_.notify_all();
    return index;
}

void Scheduler::Close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    joinWake_.notify_all();
}

int Scheduler::VideoCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(videos_.size());
}

std::shared_ptr<VideoDownload> Scheduler::VideoAt(int index) const {
    std::lock_guard lock(mutex_);
    return videos_.at(static_cast<std::size_t>(index));
}

int Scheduler::RowOf(int video, int file) const {
    std::lock_guard lock(mutex_);
    // An unknown video throws from at(); the file index is not checked.
    return firstRow_.at(static_cast<std::size_t>(video)) + file + 1;
}

void Scheduler::Emit(const RunEvent& event) const {
    if (settings_.onEvent) settings_.onEvent(event);
}

std::vector<HandedOutFile> Scheduler::Step() {
    std::vector<HandedOutFile> handedOut;
    std::vector<RunEvent> events;
    bool anyEnded = false;
    {
        std::lock_guard lock(mutex_);
        for (auto it = running_.begin(); it != running_.end();) {
            // Its final state, not Ended(): the transfer wakes the run from its `ended`
            // observer, before Ended() turns true, and a step that missed it would leave the
            // file's place idle until the next wake.
            if (!IsEnded(it->transfer->Progress().state)) {
                ++it;
                continue;
            }
            const TransferProgress progress = it->transfer->Progress();
            videos_[static_cast<std::size_t>(it->video)]->Ended(it->file, it->transfer->Result());
            // Only bytes this run brought count toward the speed: the resumed part is subtracted
            // and the result floored at 0.
            fetchedByEnded_ += std::max<std::int64_t>(progress.done - progress.resumed, 0);
            // Kept so Progress can still show the bytes on disk of a failed or stopped file once
            // it leaves running_.
            endedDone_[{it->video, it->file}] = progress.done;
            events.push_back({RunEvent::Kind::FileEnded, it->video, it->file, it->row});
            it = running_.erase(it);
            anyEnded = true;
        }

        const int jobs = settings_.jobs;
        // After Stop or destruction begins, ends are still taken in above but nothing more is
        // handed out.
        for (std::size_t v = 0; v < videos_.size() && !stopping_ && !quit_; ++v) {
            VideoDownload& video = *videos_[v];
            // A negative index ends this video's turn.
            for (int k; (k = video.NextToHandOut()) >= 0;) {
                const int row = firstRow_[v] + k + 1;
                // Whole files take no job slot, so they are handed out even when every job is
                // busy.
                if (video.StateOf(k) == FileState::Whole) {
                    video.HandOutWhole(k);
                    handedOut.push_back({static_cast<int>(v), k, row, nullptr});
                    continue;
                }
                if (static_cast<int>(running_.size()) >= jobs) break;
                TransferSettings transfer = settings_.transfer;
                transfer.connections = connectionsPerFile_;
                TransferObserver observer;
                // The observer only wakes WaitForChange; the end itself is taken in by the next
                // Step.
                observer.ended = [wake = wake_](const TransferResult&) { wake->Notify(); };
                auto started =
                    video.Fetch(k, std::move(transfer), std::move(observer), settings_.start);
                running_.push_back({static_cast<int>(v), k, row, started});
                handedOut.push_back({static_cast<int>(v), k, row, started});
                events.push_back({RunEvent::Kind::FileStarted, static_cast<int>(v), k, row});
            }
            // With no room left, later videos wait, which keeps files starting in video order.
            if (static_cast<int>(running_.size()) >= jobs) break;
        }
    }
    // JoinLoop's predicate depends on file ends, since a video can settle only once its transfers
    // have ended.
    if (anyEnded) joinWake_.notify_all();
    for (const RunEvent& event : events) Emit(event);
    return handedOut;
}

void Scheduler::Stop() {
    std::vector<Running> running;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        running = running_;
        // The videos are stopped under the same lock that sets stopping_, so no Step starts one of
        // their files in between.
        for (const auto& video : videos_) video->Stop();
    }
    joinWake_.notify_all();
    for (const Running& r : running) r.transfer->Stop();
    // This makes a WaitForChange in progress return at once.
    wake_->Notify();
}

bool Scheduler::Stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

bool Scheduler::Idle() const {
    std::lock_guard lock(mutex_);
    // joining_ covers the time a join runs while no transfer does.
    return running_.empty() && !joining_;
}

bool Scheduler::DownloadsSettled() const {
    std::lock_guard lock(mutex_);
    // Before Close, more videos may still come, so the run is never settled.
    if (!closed_ || !running_.empty()) return false;
    return std::all_of(videos_.begin(), videos_.end(),
                       [](const auto& video) { return video->Settled(); });
}

bool Scheduler::Done() const {
    if (!DownloadsSettled()) return false;
    std::lock_guard lock(mutex_);
    return ended_ == static_cast<int>(videos_.size());
}

bool Scheduler::EndInOrder(const std::function<void()>& afterJoin,
                           const std::function<bool()>& goOn) {
    // Throws: with joinWhenReady the joining thread would end the same videos.
    if (settings_.joinWhenReady) throw std::logic_error("the joining thread ends the videos");
    for (;;) {
        if (goOn && !goOn()) break;
        std::shared_ptr<VideoDownload> video;
        int index = 0;
        {
            std::lock_guard lock(mutex_);
            if (quit_ || stopping_ || ended_ == static_cast<int>(videos_.size())) break;
            index = ended_;
            video = videos_[static_cast<std::size_t>(index)];
            // Stops at the first unsettled video rather than skipping it, so ends stay in order.
            if (!video->Settled()) break;
            joining_ = true;
        }
        EndVideo(index, video, afterJoin);
    }
    std::lock_guard lock(mutex_);
    return ended_ == static_cast<int>(videos_.size());
}

void Scheduler::EndVideo(int index, const std::shared_ptr<VideoDownload>& video,
                         const std::function<void()>& afterJoin) {
    // Only a Ready video gets JoinStarted; a failed or stopped one gets just VideoEnded.
    if (video->State() == VideoState::Ready) Emit({RunEvent::Kind::JoinStarted, index});
    video->Finish(afterJoin);
    {
        std::lock_guard lock(mutex_);
        // ended_ advances only after Finish returns, so the next video's turn begins once this
        // join is done.
        ++ended_;
        joining_ = false;
    }
    Emit({RunEvent::Kind::VideoEnded, index});
    wake_->Notify();
}

void Scheduler::WaitForChange(std::chrono::milliseconds limit) {
    std::unique_lock lock(wake_->mutex);
    // The change counter is compared rather than the notification alone, so changes made between
    // calls are not lost.
    wake_->changed.wait_for(lock, limit, [&] { return wake_->changes != seenChanges_; });
    seenChanges_ = wake_->changes;
}

void Scheduler::JoinLoop() {
    for (;;) {
        std::shared_ptr<VideoDownload> video;
        int index = 0;
        {
            std::unique_lock lock(mutex_);
            joinWake_.wait(lock, [&] {
                if (quit_ || stopping_) return true;
                if (ended_ < static_cast<int>(videos_.size()))
                    return videos_[static_cast<std::size_t>(ended_)]->Settled();
                // With every added video ended, the loop waits until Close; then the check below
                // exits.
                return closed_;
            });
            if (quit_ || stopping_ || ended_ == static_cast<int>(videos_.size())) break;
            index = ended_;
            video = videos_[static_cast<std::size_t>(index)];
            joining_ = true;
        }
        EndVideo(index, video, {});
    }
    std::lock_guard lock(mutex_);
    // joining_ is cleared on exit too, so Idle cannot stay false after a stop.
    joining_ = false;
}

RunProgress Scheduler::Progress() const {
    std::lock_guard lock(mutex_);
    RunProgress progress;
    progress.fetched = fetchedByEnded_;
    // Running transfers are indexed by (video, file) for the lookup below.
    std::map<std::pair<int, int>, const Running*> running;
    for (const Running& r : running_) running[{r.video, r.file}] = &r;
    for (std::size_t v = 0; v < videos_.size(); ++v) {
        const VideoDownload& video = *videos_[v];
        for (int k = 0; k < video.FileCount(); ++k) {
            ++progress.files;
            std::int64_t size = video.SizeOf(k);
            std::int64_t done = 0;
            const auto key = std::make_pair(static_cast<int>(v), k);
            switch (video.StateOf(k)) {
                case FileState::Whole:
                    ++progress.wholeFiles;
                    // A whole file of unknown size counts as 0 bytes.
                    done = std::max<std::int64_t>(size, 0);
                    break;
                case FileState::Running:
                    if (auto it = running.find(key); it != running.end()) {
                        const TransferProgress p = it->second->transfer->Progress();
                        // Once the transfer knows the length, it replaces the announced size.
                        if (p.total >= 0) size = p.total;
                        done = p.done;
                        progress.fetched += std::max<std::int64_t>(p.done - p.resumed, 0);
                        progress.running.push_back(it->second->row);
                    }
                    break;
                case FileState::Pending:
                    break;
                case FileState::Failed:
                case FileState::Stopped:
                    if (auto it = endedDone_.find(key); it != endedDone_.end()) done = it->second;
                    break;
            }
            // One unknown size marks the total unknown, while the other sizes are still summed.
            if (size < 0) progress.totalKnown = false;
            progress.total += std::max<std::int64_t>(size, 0);
            progress.done += done;
        }
    }
    // Rows come out in ascending order whatever the order the transfers started in.
    std::sort(progress.running.begin(), progress.running.end());
    return progress;
}

}  // namespace flvgrab
