/*
 * Keeps a download's shared state and its take-over policy, and gives DownloadJob's thread-safe
 * view of them. Each DownloadJob method takes the job mutex, reads or changes state, and notifies
 * changed so that waiting workers look again. endChanged serves only Wait and WaitFor, woken once
 * ended is set. FailLocked, WorthTakingOver and DecideSplit expect the caller to hold the mutex;
 * Fail and SeenRoundTrip take it themselves.
 */
#include "net/JobState.h"

#include <unistd.h>

#include <algorithm>

namespace flvgrab {

namespace {

using namespace std::chrono_literals;
using Internals = DownloadJob::Internals;

// A tail is taken over only when its owner would need longer for it than two round trips and
// this much more: the new request pays one round trip, and the owner loses its connection.
constexpr auto kTakeOverMargin = 20ms;

}  // namespace

// ---- the shared state and the take-over policy -------------------------------------------------

void Internals::FailLocked(std::string why, bool fileChanged) {
    // The first failure wins; its reason is never overwritten.
    if (state == DownloadState::Failed) return;
    // A requested stop keeps its state and reports no failure, yet the workers are still told to
    // leave.
    if (state != DownloadState::StopRequested) {
        state = DownloadState::Failed;
        failure = std::move(why);
        changedOnServer = fileChanged;
    }
    leaving = true;
    changed.notify_all();
}

void Internals::Fail(std::string why, bool fileChanged) {
    std::lock_guard lock(mutex);
    FailLocked(std::move(why), fileChanged);
}

Internals::TryTiming& Internals::Timing(SegmentMap::RunId id) {
    // Grows on demand, with the run id as the index.
    if (timing.size() <= static_cast<std::size_t>(id)) timing.resize(id + 1);
    return timing[static_cast<std::size_t>(id)];
}

bool Internals::WorthTakingOver(SegmentMap::RunId id, const SegmentMap::Run& run,
                                Clock::time_point now) {
    const TryTiming& t = Timing(id);
    // In seconds: a 30 ms round trip gives 0.06 + 0.02 = 0.08.
    const double margin =
        2 * roundTrip.count() + std::chrono::duration<double>(kTakeOverMargin).count();
    // No byte yet: the tail is taken once the owner has waited longer than the margin.
    if (t.bytes == 0) return std::chrono::duration<double>(now - t.start).count() > margin;
    // Speed since the first byte; too soon after it, the owner has not shown one yet.
    const double flowing = std::chrono::duration<double>(now - t.firstByte).count();
    if (flowing < std::chrono::duration<double>(kTakeOverMargin).count()) return false;
    const double speed = static_cast<double>(t.bytes) / flowing;
    // The time the owner still needs at its speed so far: 1,000,000 bytes left at 2,000,000
    // bytes/s is 0.5 s, above 0.08, so it is taken.
    return static_cast<double>(run.end - run.claimed) / speed > margin;
}

void Internals::SeenRoundTrip(std::chrono::microseconds cost) {
    std::lock_guard lock(mutex);
    // Each new sample weighs half: samples of 40 ms then 20 ms give 30 ms.
    roundTrip = roundTrip.count() == 0 ? std::chrono::duration<double>(cost)
                                       : (roundTrip + std::chrono::duration<double>(cost)) / 2;
}

void Internals::DecideSplit(bool split) {
    // The split is decided once; later calls do nothing.
    if (!splitPending) return;
    splitPending = false;
    if (split && plainRun >= 0 && Going() && !singleConnection && map.Get(plainRun).active)
        map.Shorten(plainRun, std::max(1, connections - map.ActiveRuns() + 1));
    changed.notify_all();
}

// ---- DownloadJob ------------------------------------------------------------------------------

DownloadJob::DownloadJob(std::unique_ptr<Internals> internals) : internals_(std::move(internals)) {}

DownloadJob::~DownloadJob() {
    // Closes the target only when Dispatcher has not already done so and set fd to -1.
    if (internals_ && internals_->fd >= 0) close(internals_->fd);
}

DownloadState DownloadJob::State() const {
    std::lock_guard lock(internals_->mutex);
    return internals_->state;
}

void DownloadJob::Pause() {
    std::lock_guard lock(internals_->mutex);
    // Only a running job that has not ended is paused.
    if (internals_->state == DownloadState::Running && !internals_->ended) {
        internals_->state = DownloadState::Paused;
        internals_->paused = true;
    }
    internals_->changed.notify_all();
}

void DownloadJob::Resume() {
    std::lock_guard lock(internals_->mutex);
    if (internals_->state == DownloadState::Paused) internals_->state = DownloadState::Running;
    // paused is cleared even when the state was not Paused.
    internals_->paused = false;
    internals_->changed.notify_all();
}

void DownloadJob::Stop() {
    std::lock_guard lock(internals_->mutex);
    if (internals_->ended) return;
    if (internals_->Going()) {
        internals_->state = DownloadState::StopRequested;
        // Clearing paused and leaving Paused lets workers waiting in Worker wake and see the stop.
        internals_->leaving = true;
        internals_->paused = false;
    }
    internals_->changed.notify_all();
}

bool DownloadJob::Ended() const {
    std::lock_guard lock(internals_->mutex);
    return internals_->ended;
}

void DownloadJob::Wait() const {
    std::unique_lock lock(internals_->mutex);
    internals_->endChanged.wait(lock, [this] { return internals_->ended; });
}

bool DownloadJob::WaitFor(std::chrono::milliseconds limit) const {
    std::unique_lock lock(internals_->mutex);
    return internals_->endChanged.wait_for(lock, limit, [this] { return internals_->ended; });
}

std::int64_t DownloadJob::TotalLength() const {
    std::lock_guard lock(internals_->mutex);
    return internals_->totalLength;
}
std::int64_t DownloadJob::BlockCount() const {
    return internals_->blockCount;
}
int DownloadJob::Connections() const {
    return internals_->connections;
}
std::int64_t DownloadJob::Resumed() const {
    return internals_->resumed;
}

std::int64_t DownloadJob::Downloaded() const {
    std::lock_guard lock(internals_->mutex);
    return internals_->downloaded;
}

bool DownloadJob::SingleConnection() const {
    std::lock_guard lock(internals_->mutex);
    return internals_->singleConnection;
}

std::string DownloadJob::FailureReason() const {
    std::lock_guard lock(internals_->mutex);
    return internals_->failure;
}

bool DownloadJob::Changed() const {
    std::lock_guard lock(internals_->mutex);
    return internals_->changedOnServer;
}

}  // namespace flvgrab
