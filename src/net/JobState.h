// The record that the threads of one download share (DownloadJob::Internals), and the policy
// that reads it to share out the work: when a dry connection takes over another's tail, and
// whether the first answer's run keeps its whole stretch or leaves part of it to others.
#pragma once

#include "net/AnswerJudgement.h"
#include "net/RangedDownloader.h"
#include "net/SegmentMap.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace flvgrab {

struct DownloadJob::Internals {
    using Clock = std::chrono::steady_clock;

    // Fixed before the threads start.
    std::string address;
    ByteWindow window;
    DownloadReportHandler handler;
    DownloadTuning tuning;
    std::function<void(std::int64_t)> blockWhole;
    std::shared_ptr<RateLimiter> limiter;
    Validators validators;
    std::string ifRange;
    int fd = -1;
    std::int64_t totalLength = 0;
    std::int64_t blockCount = 0;
    int connections = 0;
    std::int64_t resumed = 0;
    bool plainWorker = false;  // connection 0 is the length request's, adopted
    SegmentMap::RunId plainRun = -1;
    // The server gives no length: one connection takes the answer as a stream, in order.
    bool streaming = false;
    bool rangesTaken = false;  // ... and says it takes ranges, so a cut stream goes on from there
    std::thread plainThread;   // its thread, which the dispatcher joins

    // Guarded by mutex.
    mutable std::mutex mutex;
    std::condition_variable changed;             // the state, the blocks, the runs
    mutable std::condition_variable endChanged;  // only `ended`, for those who wait for the end
    DownloadState state = DownloadState::Running;
    SegmentMap map{0, kDownloadBlockSize};
    std::int64_t downloaded = 0;
    bool singleConnection = false;  // the server ignored ranges; one connection takes the file
    int taker = -1;                 // the connection that does
    bool plainStreaming = false;    // ... and is reading the length request's answer
    std::int64_t takerPos = 0;      // how far the connection that took the file over has come
    bool takerDone = false;
    std::string failure;
    bool changedOnServer = false;
    bool ended = false;
    bool streamDone = false;  // the stream's answer ended complete
    std::string streamStop;   // why the stream's last try stopped, when it stopped itself
    // The first answer's run holds its whole stretch until its rate is seen; then it keeps its
    // share, and the others take the rest, only when a block takes longer than a connection
    // costs (DecideSplit).
    bool splitPending = false;
    // What a new connection costs before its first byte, from the first answer.
    std::chrono::duration<double> connectionCost{0.0};
    Clock::time_point lastReport{};
    // What a request costs before its first byte, as seen lately.
    std::chrono::duration<double> roundTrip{0.0};
    struct TryTiming {
        Clock::time_point start;      // the request went out
        Clock::time_point firstByte;  // its first byte arrived (when bytes > 0)
        std::int64_t bytes = 0;
    };
    std::vector<TryTiming> timing;  // by run

    // Mirror "state is Failed or StopRequested" and singleConnection for the paths that read
    // them without the lock (curl's progress callback, chunks inside a claimed block).
    std::atomic<bool> leaving{false};
    std::atomic<bool> single{false};
    std::atomic<bool> paused{false};

    // Under the lock.
    void FailLocked(std::string why, bool fileChanged = false);
    void Fail(std::string why, bool fileChanged = false);
    bool Going() const { return state == DownloadState::Running || state == DownloadState::Paused; }

    // Under the lock.
    TryTiming& Timing(SegmentMap::RunId id);

    // Under the lock: whether a dry connection should take over the tail of this run now: when
    // its owner would need longer for what it has left than a new request's round trip (twice,
    // for safety) and a margin. An owner still waiting for its first byte that long is taken
    // over too.
    bool WorthTakingOver(SegmentMap::RunId id, const SegmentMap::Run& run, Clock::time_point now);

    void SeenRoundTrip(std::chrono::microseconds cost);

    // Under the lock: the first answer has shown whether splitting pays. `split`: its run keeps
    // its share and the rest is free for the other connections.
    void DecideSplit(bool split);
};

}  // namespace flvgrab
