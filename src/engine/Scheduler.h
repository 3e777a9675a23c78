// Runs the files of a list of videos N at a time, in order, and joins each video once all its
// files are whole.
//
//  - Files are handed out in video order, then file order: with room for N, the next video's
//    files start while the last ones of the one before are still running.
//  - All connections in flight together stay at or below kMostConnectionsInFlight, whatever the
//    number of files times the connections per file asks for.
//  - Videos end in order: a video is joined (and cleaned up) once all of its files are whole
//    and every video before it has ended. With joinWhenReady a thread of the scheduler's own
//    does it while downloads go on (the command line); without it the caller's thread does, by
//    EndInOrder once the downloads have settled (the windows, which join after their last file).
//  - A failed file passes over the rest of its video; the other videos go on. Stop() stops
//    every running transfer (its partial work stays) and starts no further file or join.
//
// The command line drives it from a loop (Step, then WaitForChange); the windows call Step from
// their sequencing timer with N = 1.
#pragma once

#include "engine/VideoDownload.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace flvgrab {

inline constexpr int kMostConnectionsInFlight = 16;
inline constexpr int kDefaultJobs = 3;

// Connections for each of `jobs` files side by side, each asking for `connections`: as asked,
// but never more than kMostConnectionsInFlight all together, and at least one.
int ConnectionsPerFile(int jobs, int connections);

struct RunEvent {
    enum class Kind {
        FileStarted,  // a transfer started (file, row)
        FileEnded,    // a transfer ended (file, row); the video's StateOf(file) tells how
        JoinStarted,  // the video's joiner is about to run
        VideoEnded,   // the video has ended: its State() is final
    };
    Kind kind = Kind::FileStarted;
    int video = -1;  // index in the run
    int file = -1;   // index in the video; -1 for the video's own events
    int row = -1;    // 1-based number of the file over the whole run; -1 for the video's own
};

struct ScheduleSettings {
    int jobs = kDefaultJobs;                 // files at once, 1 to kMostConnectionsInFlight
    int connections = kStandardConnections;  // asked per file
    TransferSettings transfer;               // for every file; `connections` is set per file
    bool joinWhenReady = true;
    FileStarter start;  // empty: FileTransfer::Start
    // Called on the thread that calls Step and on the joining thread: keep it quick and safe.
    std::function<void(const RunEvent&)> onEvent;
};

// A file handed out by Step.
struct HandedOutFile {
    int video = -1;
    int file = -1;
    int row = -1;                            // 1-based over the run
    std::shared_ptr<FileTransfer> transfer;  // empty: whole already, from an earlier run
};

// The run as a progress line shows it.
struct RunProgress {
    int files = 0;
    int wholeFiles = 0;
    std::int64_t total = 0;    // bytes of every file: lengths once known, else announced sizes
    bool totalKnown = true;    // false while some file's size is not known at all
    std::int64_t done = 0;     // bytes on disk, those kept from earlier runs included
    std::int64_t fetched = 0;  // bytes this run brought: for the speed
    std::vector<int> running;  // rows (1-based) of the files running now, in order
};

class Scheduler {
  public:
    explicit Scheduler(ScheduleSettings settings);
    // Stops running transfers (their partial work stays) and waits for a join in hand.
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Adds a prepared video at the end of the run; returns its index.
    int Add(std::shared_ptr<VideoDownload> video);
    // No more videos will be added.
    void Close();

    int VideoCount() const;
    std::shared_ptr<VideoDownload> VideoAt(int index) const;
    // Row (1-based over the run) of a video's file.
    int RowOf(int video, int file) const;

    // Takes in the transfers that have ended, then hands out files while fewer than `jobs` run:
    // whole ones without a transfer, the others started. Returns what it handed out, in order.
    std::vector<HandedOutFile> Step();

    // Stops every running transfer and starts nothing more; Step still takes in their ends.
    void Stop();
    bool Stopping() const;

    // No transfer runs and no join is in hand.
    bool Idle() const;
    // Every file handed out and ended (or passed over) after Close().
    bool DownloadsSettled() const;
    // DownloadsSettled and every video ended.
    bool Done() const;

    // Without joinWhenReady: ends on this thread, in order, every video whose turn it is and
    // that has settled: joins it when it is ready (then runs `afterJoin`) and cleans up. Stops
    // at a video that still downloads, once `goOn` says no (checked before each video), or when
    // the run is stopped. True when every video has ended.
    bool EndInOrder(const std::function<void()>& afterJoin = {},
                    const std::function<bool()>& goOn = {});

    // Returns when a transfer or a join has ended since the last call, or after `limit`.
    void WaitForChange(std::chrono::milliseconds limit);

    RunProgress Progress() const;

  private:
    struct Running {
        int video = -1;
        int file = -1;
        int row = -1;
        std::shared_ptr<FileTransfer> transfer;
    };
    struct Wake {
        std::mutex mutex;
        std::condition_variable changed;
        std::uint64_t changes = 0;
        void Notify();
    };

    void JoinLoop();
    // Ends video `index` (the next in order): its join when it is ready, then its end.
    void EndVideo(int index, const std::shared_ptr<VideoDownload>& video,
                  const std::function<void()>& afterJoin);
    void Emit(const RunEvent& event) const;

    ScheduleSettings settings_;
    int connectionsPerFile_ = 1;
    std::shared_ptr<Wake> wake_;
    std::uint64_t seenChanges_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable joinWake_;
    std::vector<std::shared_ptr<VideoDownload>> videos_;
    std::vector<int> firstRow_;
    int rows_ = 0;
    std::vector<Running> running_;
    std::map<std::pair<int, int>, std::int64_t> endedDone_;  // bytes on disk of ended files
    std::int64_t fetchedByEnded_ = 0;
    bool closed_ = false;
    bool stopping_ = false;
    bool quit_ = false;
    bool joining_ = false;
    int ended_ = 0;  // videos ended, in order
    std::thread joinThread_;
};

}  // namespace flvgrab
