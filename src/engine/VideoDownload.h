// One video: its files, then the join, then the clean-up.
//
//   VideoDownload video(FolderVideoPlan(folder, addresses, identity));
//   video.Prepare();                     // takes up this video's earlier work, writes its record
//   for (int k; (k = video.NextToHandOut()) >= 0;) {
//       if (video.StateOf(k) == FileState::Whole) { video.HandOutWhole(k); continue; }
//       auto transfer = video.Fetch(k, settings, observer, start);
//       transfer->Wait();
//       video.Ended(k, transfer->Result());
//   }
//   video.Finish();                      // joins when asked, then cleans up
//
// A Scheduler (Scheduler.h) runs the files of many videos side by side; the windows step it one
// file at a time. Whatever runs them, the rules are these:
//  - A file counts as whole only when its transfer finished (FileTransfer's result).
//  - Files already whole from an earlier run of this same video (its record says so) are not
//    fetched again, and partial ones are continued; files of another video, or of no known one,
//    are fetched again from the start.
//  - A failed file passes over the rest of its video; nothing is joined, and every file stays
//    for the next run.
//  - The segments are deleted only after a join that produced the joined file, and only when
//    asked for.
//  - An MP4 join whose inputs MP4 cannot carry unchanged joins into the FLV name instead, and
//    JoinNote() says why.
//  - A video has succeeded when it is Joined or Kept (Succeeded); every front end's summary,
//    exit status and message follow that one rule.
//
// The record (VideoRecord.h), for every front end alike: it is written when the video is
// prepared, marked joined after a join that produced its file, and no run ever removes it. It
// stays beside the video's files, after the join too, so that any later run of the same video,
// in any front end, knows them as its own (joined: nothing to fetch; whole and partial files:
// continued) and another video of the same name goes to NAME(2). It guards the name from the
// moment it is written, before the first file is fetched too; only the record of a joined video
// whose files have all gone (the joined file moved away) guards nothing any more: that name
// counts as free, and the next video to take it writes its own record over it.
#pragma once

#include "engine/FileTransfer.h"
#include "engine/VideoFiles.h"
#include "engine/VideoRecord.h"
#include "join/JoinerProcess.h"
#include "join/MergeCommand.h"
#include "text/Text.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace flvgrab {

// Starts one file transfer; FileTransfer::Start unless a caller routes it elsewhere (the windows
// go through StartDownload, which the program-wide progress follows).
using FileStarter = std::function<std::shared_ptr<FileTransfer>(
    std::string address, std::filesystem::path target, TransferSettings settings,
    TransferObserver observer)>;
FileStarter DefaultFileStarter();

struct VideoPlan {
    std::string name;  // UTF-8 name part: names the joined file and the record
    VideoIdentity identity;
    std::vector<Text> addresses;          // code page 936, as the resolution gives them
    std::vector<std::int64_t> sizeHints;  // announced sizes, -1 unknown; for estimates only
    // Per file, the bytes of its address it is made of (a playlist's byte-range pieces); empty,
    // or a whole window: the whole remote file.
    std::vector<ByteWindow> windows;
    std::vector<std::filesystem::path> files;
    std::filesystem::path record;
    JoinJob joinJob;  // command file, joined file (in `format`), and the files as inputs
    JoinFormat format = JoinFormat::Flv;
    bool join = true;             // join (when there is more than one file)
    bool deleteAfterJoin = true;  // delete joinJob.inputs after a join that produced its file
    // Joins in place of the joiner program (a stream's pieces are joined by the program
    // itself), a single file too; its outcome is judged like the joiner's, and the message of
    // a success is the JoinNote. It may write the other format's name in place of
    // `job.output` (and say why in its note): that file is then the one judged. Empty: the
    // joiner.
    std::function<JoinerOutcome(JoinJob& job)> joinBy;
    // An HLS stream (StreamRun.h): its files are the pieces, keys and initialization sections
    // of one playlist, shown as one row (RowOfFile).
    bool stream = false;
};

// A video in its own folder (the one-key window, get): FOLDER/0.flv ... joined into
// FOLDER/<folder name>.flv (or .mp4) through `commandFile`. The identity's addresses are
// filled in.
VideoPlan FolderVideoPlan(const std::filesystem::path& folder, std::vector<Text> addresses,
                          VideoIdentity identity,
                          const std::filesystem::path& commandFile = kMergeCommandFileName,
                          JoinFormat format = JoinFormat::Flv);
// A batch video: DOWN/<name>0.flv ... joined into DOWN/<name>.flv (or .mp4) through
// `commandFile`.
VideoPlan BatchVideoPlan(const std::filesystem::path& downFolder, const std::string& name,
                         const std::filesystem::path& commandFile, std::vector<Text> addresses,
                         VideoIdentity identity, JoinFormat format = JoinFormat::Flv);

// The names the plan's joined file may have: the asked format's first, then the other
// format's (an MP4 join that fell back to FLV, or an earlier run's join in the other format).
std::vector<std::filesystem::path> JoinedFileNames(const VideoPlan& plan);

// How the files a plan names stand on disk: none there (Free), this same video's earlier work
// (Ours: its record says so), or anything else (Taken: another video's, or files with no
// readable record).
// Another video's record makes the name Taken, unless that video was joined and none of its
// files is there any more.
enum class NameUse { Free, Ours, Taken };
NameUse UseOfName(const VideoPlan& plan);

// The plan for the first of base, base(2), base(3) ... whose files are Free or Ours and that
// `takenInRun` (files given to other videos of the same run) does not refuse.
VideoPlan PlanUnderUsableName(const std::string& base,
                              const std::function<VideoPlan(const std::string&)>& planFor,
                              const std::function<bool(const VideoPlan&)>& takenInRun = {});

enum class FileState { Pending, Running, Whole, Failed, Stopped };

enum class VideoState {
    Downloading,     // files still to fetch, or running
    Ready,           // every file whole; the join not yet done
    Joined,          // the join produced the joined file; the files are cleaned up as asked
    Kept,            // every file whole and nothing to join: the files are the result
    DownloadFailed,  // a file failed: nothing joined, every file stays for the next run
    JoinFailed,      // the joiner failed or made no file: the files stay
    Stopped,         // stopped on request: the partial work stays for the next run
};

const char* VideoStateName(VideoState state);

// The one success rule: the video is done (Joined, or Kept with nothing to join).
bool Succeeded(VideoState state);

// How the files shown on one row stand (VideoDownload::StandingOfRow).
struct RowStanding {
    int files = 0;         // files shown on the row
    int wholeFiles = 0;    // whole, fetched by this run or an earlier one
    int runningFiles = 0;  // being fetched now
    bool failed = false;   // a file failed
    bool stopped = false;  // a file was stopped
    // Whole files out of all, 0 to 100: the row's progress while its files come in one by one.
    int Percent() const { return files == 0 ? 0 : wholeFiles * 100 / files; }
};

// What Prepare found of an earlier run.
struct EarlierWork {
    int wholeFiles = 0;        // whole files of this video: not fetched again
    int partialFiles = 0;      // partial files of this video: continued
    bool joined = false;       // joined before and the joined file is there: nothing to do
    bool startedOver = false;  // files of another video, or continuing was not wanted
};

class VideoDownload {
  public:
    explicit VideoDownload(VideoPlan plan, bool continueEarlierWork = true);
    VideoDownload(const VideoDownload&) = delete;
    VideoDownload& operator=(const VideoDownload&) = delete;

    // Reads the record beside the files, takes up this video's earlier work, and writes the
    // record for this run. Call once, before the first Fetch.
    EarlierWork Prepare();
    const EarlierWork& Earlier() const { return earlier_; }

    const VideoPlan& Plan() const { return plan_; }
    int FileCount() const { return static_cast<int>(plan_.files.size()); }
    FileState StateOf(int k) const;
    VideoState State() const;
    // Bytes of file k: its length once known, else the announced size (-1 unknown).
    std::int64_t SizeOf(int k) const;

    // Rows, for the windows' lists: a video of segments shows each file on a row of its own
    // (file k on row k); a stream shows all its files on one row, whose state and progress
    // cover them all. Rows count from 0 within the video.
    bool IsStream() const { return plan_.stream; }
    int RowCount() const { return plan_.stream ? 1 : FileCount(); }
    int RowOfFile(int k) const { return plan_.stream ? 0 : k; }
    RowStanding StandingOfRow(int row) const;

    // The join as it will be done: the windows read their two boxes when the last file is in.
    void SetJoin(bool join, bool deleteAfterJoin);
    bool Joins() const;  // asked for, and more than one file

    // The next file to hand out, in order: one to fetch (Pending) or one already whole from an
    // earlier run (Whole), which a window still shows as handled. -1 when there is none now:
    // all handed out, a file failed, or the video was stopped.
    int NextToHandOut() const;
    // File k is whole already: handed out without a transfer.
    void HandOutWhole(int k);
    // Starts file k (Pending) with these settings; its address becomes UTF-8 here, on its way
    // to the network. `observer` is handed to the transfer as it is.
    std::shared_ptr<FileTransfer> Fetch(int k, TransferSettings settings, TransferObserver observer,
                                        const FileStarter& start);
    // The result of file k's transfer.
    void Ended(int k, const TransferResult& result);
    // No further file is started; running ones are the caller's to stop.
    void Stop();
    // Nothing runs and nothing more will be started.
    bool Settled() const;

    // Ends the video once it is settled: joins when asked (running the joiner and waiting;
    // `afterJoin` runs when it has ended), then deletes the files if asked and the join
    // produced its file. Returns the final state; later calls return it again.
    VideoState Finish(const std::function<void()>& afterJoin = {});
    JoinerOutcome JoinOutcome() const;
    // The joined file once the video is Joined (by this run or an earlier one); empty before.
    // It is the FLV name when an MP4 join fell back to FLV.
    std::filesystem::path JoinedFile() const;
    // Why the joined file is not in the format asked for (UTF-8); empty when it is.
    std::string JoinNote() const;
    // What went wrong, for messages (UTF-8): the failed file and why, or the joiner's message.
    std::string Failure() const;

  private:
    struct File {
        FileState state = FileState::Pending;
        bool handedOut = false;
        std::int64_t size = -1;
        std::string failure;
    };
    VideoState StateLocked() const;

    VideoPlan plan_;
    const bool continueEarlierWork_;
    mutable std::mutex mutex_;
    std::vector<File> files_;
    EarlierWork earlier_;
    bool startOver_ = false;
    bool stopAsked_ = false;
    bool finishing_ = false;
    bool finished_ = false;
    VideoState final_ = VideoState::Downloading;
    JoinerOutcome joinOutcome_;
    std::filesystem::path joinedFile_;
    std::string joinNote_;
};

}  // namespace flvgrab
