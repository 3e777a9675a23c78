// How the download windows step the engine's scheduler with their two timers, one file at a
// time: a sequencing tick hands out the next file (its row's state turns "1") and starts the
// progress timer while it downloads; a progress tick shows the program-wide percentage and the
// progress line, and stops the progress timer once the file's end is reported (and the
// sequencing timer too when it failed: the run stops at that row). Once every file has ended the
// window has the scheduler join the videos in order (End).
//
// A stream shows all its files (pieces, keys, initialization sections) on one row, which is one
// download to the window: its files follow one another without waiting for a sequencing tick,
// the bar shows the share of the row's files that are whole, and the size column the bytes
// they hold so far.
#pragma once

#include "engine/Scheduler.h"

#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QProgressBar;
class QTimer;
class QTreeWidget;

namespace flvgrab::app {

class SteppedRun {
  public:
    struct Controls {
        QTreeWidget* list = nullptr;      // "超级列表框1": column 1 a row's state, 2 its size
        QProgressBar* bar = nullptr;      // "进度条1"
        QLabel* progressLine = nullptr;   // "透明标签1"
        QTimer* sequenceTimer = nullptr;  // "时钟1"
        QTimer* progressTimer = nullptr;  // "进度时钟"
    };
    // The list's row (from 0) that shows file `file` of video `video` (its index in the run):
    // the engine's mapping (VideoDownload::RowOfFile, BatchRun::RowOfFile).
    using RowOfFile = std::function<int(int video, int file)>;

    explicit SteppedRun(Controls controls);
    ~SteppedRun();
    SteppedRun(const SteppedRun&) = delete;
    SteppedRun& operator=(const SteppedRun&) = delete;

    // The run over these videos, whose files are shown on the list's first `rowCount` rows as
    // `rowOf` says. With no row, no tick ever does anything.
    void Start(const std::vector<std::shared_ptr<VideoDownload>>& videos, int rowCount,
               RowOfFile rowOf);
    // A sequencing tick. True when every file has been handed out and has ended: the caller's
    // end (End, then its message) is due.
    bool Sequence();
    // Ends the videos in order on this thread (each one's join, then `afterJoin`, and its
    // clean-up), while `goOn` says yes. True when every video has ended. The run outlives a
    // window that goes during a join's pause.
    bool End(const std::function<void()>& afterJoin, const std::function<bool()>& goOn = {});
    // A progress tick.
    void Progress();
    // Stops the running download, keeping its partial work; nothing more starts.
    void Stop();
    bool Started() const { return started_; }
    // The row handed out last (from 1; 0 before the first) and the number of rows.
    int CurrentRow() const { return currentRow_; }
    int FileCount() const { return rowCount_; }

  private:
    // Shows what Step handed out, and follows the transfer it started.
    void TakeHandedOut(const std::vector<HandedOutFile>& handedOut);
    // Shows on the stream row of file `file` of video `video` the bytes its files hold so far
    // (size column); returns the row's progress for the bar, 0 to 100.
    int ShowStreamRow(int video, int file);

    Controls controls_;
    bool started_ = false;
    int rowCount_ = 0;
    int currentRow_ = 0;  // the row handed out last, from 1
    RowOfFile rowOf_;
    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<FileTransfer> job_;  // the download that runs now
    int jobVideo_ = -1;                  // its video and file
    int jobFile_ = -1;
};

}  // namespace flvgrab::app
