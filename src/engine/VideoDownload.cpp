/*
 * Carries one video from its addresses to its result. The plan builders turn addresses into
 * per-file targets, a joined-file name and a record path. UseOfName and PlanUnderUsableName pick a
 * name whose files are free or this video's own. VideoDownload then takes up earlier work in
 * Prepare, hands files out through NextToHandOut, Fetch and Ended, and joins and cleans up in
 * Finish. Per-file states and finish flags sit under one mutex, so threads running transfers and a
 * window reading states share them, while the join itself runs with the mutex released.
 */
#include "engine/VideoDownload.h"

#include "engine/VideoFiles.h"
#include "files/SafeName.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace flvgrab {

namespace fs = std::filesystem;

namespace {

// A filesystem error, such as a denied permission, counts as absent rather than throwing.
bool Exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// Returns -1 when the size cannot be read, the same "unknown" the size hints use, so callers keep
// the hint they had.
std::int64_t SizeOnDisk(const fs::path& path) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? -1 : static_cast<std::int64_t>(size);
}

// Keeps the order and the count, so identity address k is still the address of file k.
std::vector<std::string> Utf8Addresses(const std::vector<Text>& addresses) {
    std::vector<std::string> utf8;
    utf8.reserve(addresses.size());
    for (const Text& address : addresses) utf8.push_back(AnsiToUtf8(address));
    return utf8;
}

bool AnyExists(const std::vector<fs::path>& paths) {
    return std::any_of(paths.begin(), paths.end(),
                       [](const fs::path& path) { return Exists(path); });
}

// Builds the plan both layouts share. The caller must give one file per address. The identity's
// addresses are replaced by the plan's own, in UTF-8, and the join's inputs are the files in
// address order.
VideoPlan PlanWith(std::string name, std::vector<fs::path> files, JoinFormat format,
                   fs::path joined, fs::path record, fs::path commandFile,
                   std::vector<Text> addresses, VideoIdentity identity) {
    VideoPlan plan;
    plan.name = std::move(name);
    // These two lines read `addresses` before the move below takes it into the plan.
    identity.addresses = Utf8Addresses(addresses);
    plan.identity = std::move(identity);
    plan.sizeHints.assign(addresses.size(), -1);
    plan.addresses = std::move(addresses);
    plan.files = std::move(files);
    plan.record = std::move(record);
    plan.joinJob.commandFile = std::move(commandFile);
    plan.joinJob.output = std::move(joined);
    plan.format = format;
    // Copied after `files` has moved into plan.files, so the join inputs are exactly the plan's
    // files.
    plan.joinJob.inputs = plan.files;
    return plan;
}

}  // namespace

// Fetch falls back to this starter whenever it is handed an empty one.
FileStarter DefaultFileStarter() {
    return [](std::string address, fs::path target, TransferSettings settings,
              TransferObserver observer) {
        return FileTransfer::Start(std::move(address), std::move(target), std::move(settings),
                                   std::move(observer));
    };
}

// The name is the folder's last component, and file k is SegmentFileFor(folder, k). Three
// addresses give files for k = 0, 1 and 2, and the joined file and record sit in the same folder.
VideoPlan FolderVideoPlan(const fs::path& folder, std::vector<Text> addresses,
                          VideoIdentity identity, const fs::path& commandFile, JoinFormat format) {
    const std::string name = folder.filename().string();
    std::vector<fs::path> files;
    for (int k = 0; k < static_cast<int>(addresses.size()); ++k)
        files.push_back(SegmentFileFor(folder, k));
    return PlanWith(name, std::move(files), format, JoinedFileFor(folder, name, format),
                    VideoRecordFor(folder, name), commandFile, std::move(addresses),
                    std::move(identity));
}

// Every file lies directly in downFolder and takes its name from `name`, so several videos share
// the folder and only their names keep them apart.
VideoPlan BatchVideoPlan(const fs::path& downFolder, const std::string& name,
                         const fs::path& commandFile, std::vector<Text> addresses,
                         VideoIdentity identity, JoinFormat format) {
    std::vector<fs::path> files;
    for (int k = 0; k < static_cast<int>(addresses.size()); ++k)
        files.push_back(BatchSegmentFile(downFolder, name, k));
    return PlanWith(name, std::move(files), format, JoinedFileFor(downFolder, name, format),
                    VideoRecordFor(downFolder, name), commandFile, std::move(addresses),
                    std::move(identity));
}

// Returns the asked format's name first, then the same path with the other format's extension.
// With an MP4 output, the second entry is the FLV name that Finish falls back to.
std::vector<fs::path> JoinedFileNames(const VideoPlan& plan) {
    const JoinFormat other = plan.format == JoinFormat::Mp4 ? JoinFormat::Flv : JoinFormat::Mp4;
    fs::path otherName = plan.joinJob.output;
    otherName.replace_extension(JoinedFileExtension(other));
    return {plan.joinJob.output, otherName};
}

namespace {

// Any file the plan names is there (a joined file under either name: an MP4 join may fall back
// to the FLV one).
bool AnyFileOf(const VideoPlan& plan) {
    // A joined file under either name holds the name.
    if (AnyExists(JoinedFileNames(plan))) return true;
    for (const fs::path& file : plan.files) {
        // A part file of a segment holds the name as well, so half-fetched work is never taken for
        // free space.
        if (Exists(file) || Exists(PartFileFor(file))) return true;
    }
    return false;
}

}  // namespace

// A record with this identity gives Ours. A record of another video, or one that does not read,
// gives Taken, unless it says joined and no file is left, which gives Free. With no record, any
// file present gives Taken, otherwise Free.
NameUse UseOfName(const VideoPlan& plan) {
    const bool files = AnyFileOf(plan);
    if (Exists(plan.record)) {
        const std::optional<VideoRecord> record = ReadVideoRecord(plan.record);
        if (record && SameVideo(record->identity, plan.identity)) return NameUse::Ours;
        // Another video's record (or one that does not read) guards the name: its video may
        // be about to fetch its first file. Only a finished video whose files have all gone
        // (its joined file moved away) leaves nothing to guard.
        return record && record->joined && !files ? NameUse::Free : NameUse::Taken;
    }
    return files ? NameUse::Taken : NameUse::Free;
}

// Tries n = 1, 2, 3 ... with NumberedNamePart and returns the first plan that passes. The loop has
// no bound and ends only on such a name.
VideoPlan PlanUnderUsableName(const std::string& base,
                              const std::function<VideoPlan(const std::string&)>& planFor,
                              const std::function<bool(const VideoPlan&)>& takenInRun) {
    for (int n = 1;; ++n) {
        VideoPlan plan = planFor(NumberedNamePart(base, n));
        // Checked before the disk, so names already given to other videos of this run are skipped
        // even before those videos have written their records.
        if (takenInRun && takenInRun(plan)) continue;
        if (UseOfName(plan) != NameUse::Taken) return plan;
    }
}

bool Succeeded(VideoState state) {
    return state == VideoState::Joined || state == VideoState::Kept;
}

const char* VideoStateName(VideoState state) {
    switch (state) {
        case VideoState::Downloading:
            return "downloading";
        case VideoState::Ready:
            return "ready";
        case VideoState::Joined:
            return "joined";
        case VideoState::Kept:
            return "kept";
        case VideoState::DownloadFailed:
            return "download failed";
        case VideoState::JoinFailed:
            return "join failed";
        case VideoState::Stopped:
            return "stopped";
    }
    // Reached only for a value outside the listed enumerators.
    return "?";
}

// Each file starts with its announced size. Files beyond the hints start at -1.
VideoDownload::VideoDownload(VideoPlan plan, bool continueEarlierWork)
    : plan_(std::move(plan)),
      continueEarlierWork_(continueEarlierWork),
      files_(plan_.files.size()) {
    for (std::size_t k = 0; k < files_.size(); ++k)
        files_[k].size = k < plan_.sizeHints.size() ? plan_.sizeHints[k] : -1;
}

// Decides, from the record and the disk, which files count as whole. It then writes this run's
// record before any fetch, so the name is guarded from this point on.
EarlierWork VideoDownload::Prepare() {
    const std::optional<VideoRecord> record = ReadVideoRecord(plan_.record);
    const bool ours = record && SameVideo(record->identity, plan_.identity);
    EarlierWork earlier;
    bool joinedBefore = false;
    fs::path joinedFile;
    // A record that says joined counts only while a joined file exists under one of the two names.
    // Otherwise the segments are counted as usual.
    if (ours && continueEarlierWork_ && record->joined) {
        // Joined into either format: the one asked for now, or the other.
        for (const fs::path& name : JoinedFileNames(plan_)) {
            if (Exists(name)) {
                joinedFile = name;
                break;
            }
        }
        joinedBefore = !joinedFile.empty();
    }
    if (ours && continueEarlierWork_) {
        for (std::size_t k = 0; k < files_.size(); ++k) {
            const fs::path& file = plan_.files[k];
            // After an earlier join, every file is marked Whole even if it was deleted, so nothing
            // is fetched again. A size is taken only where the file is still there; otherwise the
            // hint stays.
            if (joinedBefore || Exists(file)) {
                files_[k].state = FileState::Whole;
                const std::int64_t size = SizeOnDisk(file);
                if (size >= 0) files_[k].size = size;
                ++earlier.wholeFiles;
            } else if (Exists(PartFileFor(file))) {
                ++earlier.partialFiles;
            }
        }
        earlier.joined = joinedBefore;
    } else {
        // Another video's files, no record, or continuing turned off: everything is fetched again.
        // startOver_ makes Fetch remove each target first.
        earlier.startedOver = AnyFileOf(plan_);
        startOver_ = true;
    }
    // Written in every case, so the record now names this identity. It says joined only when a
    // joined file was found.
    VideoRecord fresh;
    fresh.identity = plan_.identity;
    fresh.joined = joinedBefore;
    WriteVideoRecord(plan_.record, fresh);  // without it the next run starts over; no more

    // The lock is taken only to publish the results. A video found joined is final at once, with
    // its joined file known.
    std::lock_guard lock(mutex_);
    earlier_ = earlier;
    if (joinedBefore) {
        finished_ = true;
        final_ = VideoState::Joined;
        joinedFile_ = joinedFile;
    }
    return earlier;
}

FileState VideoDownload::StateOf(int k) const {
    std::lock_guard lock(mutex_);
    return files_.at(static_cast<std::size_t>(k)).state;
}

std::int64_t VideoDownload::SizeOf(int k) const {
    std::lock_guard lock(mutex_);
    return files_.at(static_cast<std::size_t>(k)).size;
}

// On a stream every file belongs to row 0. On a segment video, row k holds file k alone.
RowStanding VideoDownload::StandingOfRow(int row) const {
    std::lock_guard lock(mutex_);
    RowStanding standing;
    for (std::size_t k = 0; k < files_.size(); ++k) {
        if (RowOfFile(static_cast<int>(k)) != row) continue;
        ++standing.files;
        switch (files_[k].state) {
            case FileState::Whole:
                ++standing.wholeFiles;
                break;
            case FileState::Running:
                ++standing.runningFiles;
                break;
            case FileState::Failed:
                standing.failed = true;
                break;
            case FileState::Stopped:
                standing.stopped = true;
                break;
            case FileState::Pending:
                break;
        }
    }
    return standing;
}

void VideoDownload::SetJoin(bool join, bool deleteAfterJoin) {
    std::lock_guard lock(mutex_);
    plan_.join = join;
    plan_.deleteAfterJoin = deleteAfterJoin;
}

bool VideoDownload::Joins() const {
    std::lock_guard lock(mutex_);
    // A joinBy joins even a single file, such as a stream with one piece. The external joiner
    // needs at least two files.
    return plan_.join && (files_.size() > 1 || plan_.joinBy);
}

// A final state, once set, wins. Otherwise order matters: while any file runs the video is
// Downloading even if another failed, and it only becomes DownloadFailed once nothing runs.
// Pending files count as Stopped after Stop and as Downloading before it. With all files whole,
// the result is Ready if a join is due, else Kept.
VideoState VideoDownload::StateLocked() const {
    if (finished_) return final_;
    bool running = false;
    bool pending = false;
    bool failed = false;
    bool stopped = false;
    for (const File& file : files_) {
        running = running || file.state == FileState::Running;
        pending = pending || file.state == FileState::Pending;
        failed = failed || file.state == FileState::Failed;
        stopped = stopped || file.state == FileState::Stopped;
    }
    if (running) return VideoState::Downloading;
    if (failed) return VideoState::DownloadFailed;
    if (stopped || (pending && stopAsked_)) return VideoState::Stopped;
    if (pending) return VideoState::Downloading;
    return plan_.join && (files_.size() > 1 || plan_.joinBy) ? VideoState::Ready : VideoState::Kept;
}

VideoState VideoDownload::State() const {
    std::lock_guard lock(mutex_);
    return StateLocked();
}

// Hands out nothing once a stop is asked or any file failed, so one failure passes over the rest
// of the video. Otherwise it returns the lowest-numbered file not yet handed out that is Pending
// or Whole.
int VideoDownload::NextToHandOut() const {
    std::lock_guard lock(mutex_);
    if (stopAsked_) return -1;
    for (const File& file : files_) {
        if (file.state == FileState::Failed) return -1;
    }
    for (std::size_t k = 0; k < files_.size(); ++k) {
        const File& file = files_[k];
        if (!file.handedOut && (file.state == FileState::Pending || file.state == FileState::Whole))
            return static_cast<int>(k);
    }
    return -1;
}

// Has an effect only on a Whole file. For any other state nothing is marked, and NextToHandOut
// offers the file again.
void VideoDownload::HandOutWhole(int k) {
    std::lock_guard lock(mutex_);
    File& file = files_.at(static_cast<std::size_t>(k));
    if (file.state == FileState::Whole) file.handedOut = true;
}

// The address, target and settings are gathered under the lock. The transfer is started after the
// lock is released, so other calls on the video are not held up while it starts.
std::shared_ptr<FileTransfer> VideoDownload::Fetch(int k, TransferSettings settings,
                                                   TransferObserver observer,
                                                   const FileStarter& start) {
    std::string address;
    fs::path target;
    {
        std::lock_guard lock(mutex_);
        File& file = files_.at(static_cast<std::size_t>(k));
        file.state = FileState::Running;
        file.handedOut = true;
        address = AnsiToUtf8(plan_.addresses.at(static_cast<std::size_t>(k)));
        target = plan_.files.at(static_cast<std::size_t>(k));
        // Only files with an entry in `windows` get one. Any other file keeps the window the
        // caller's settings carry.
        if (static_cast<std::size_t>(k) < plan_.windows.size())
            settings.window = plan_.windows[static_cast<std::size_t>(k)];
        if (startOver_) {
            // Whatever lies under the name is not this video's: the transfer must not take it
            // for a whole file, however long it is.
            settings.continuePartial = false;
            std::error_code error;
            fs::remove(target, error);
        }
    }
    return (start ? start : DefaultFileStarter())(std::move(address), std::move(target),
                                                  std::move(settings), std::move(observer));
}

// A reported total above 0 replaces the size. Finished makes the file Whole, Stopped makes it
// Stopped, and any other end makes it Failed with a reason, falling back to a default text so
// Failure always has words to show.
void VideoDownload::Ended(int k, const TransferResult& result) {
    std::lock_guard lock(mutex_);
    File& file = files_.at(static_cast<std::size_t>(k));
    if (result.total > 0) file.size = result.total;
    switch (result.state) {
        case TransferState::Finished:
            file.state = FileState::Whole;
            break;
        case TransferState::Stopped:
            file.state = FileState::Stopped;
            break;
        default:
            file.state = FileState::Failed;
            file.failure = result.reason.empty() ? "the download failed" : result.reason;
            break;
    }
}

// Only sets the flag. Running transfers go on, while files not yet handed out turn the video
// Stopped once nothing runs.
void VideoDownload::Stop() {
    std::lock_guard lock(mutex_);
    stopAsked_ = true;
}

bool VideoDownload::Settled() const {
    std::lock_guard lock(mutex_);
    return StateLocked() != VideoState::Downloading;
}

// Before the video settles, Finish returns Downloading and does nothing. A call made while another
// is joining returns the current state. Any settled state other than Ready becomes final at once.
// The job and the delete choice are copied under the lock, so a SetJoin made during the join does
// not change it.
VideoState VideoDownload::Finish(const std::function<void()>& afterJoin) {
    JoinJob job;
    bool deleteAfterJoin = false;
    {
        std::lock_guard lock(mutex_);
        const VideoState state = StateLocked();
        if (finished_ || finishing_ || state == VideoState::Downloading) return state;
        if (state != VideoState::Ready) {
            finished_ = true;
            final_ = state;
            return final_;
        }
        finishing_ = true;
        job = plan_.joinJob;
        deleteAfterJoin = plan_.deleteAfterJoin;
    }

    JoinerOutcome outcome = plan_.joinBy ? plan_.joinBy(job) : JoinAndWait(job);
    std::string note;
    // A join of the program's own tells its note in the message of its success.
    if (plan_.joinBy && outcome.success) note = std::exchange(outcome.message, {});
    // Falls back only for the external joiner with MP4 asked and that exit code. If the FLV join
    // fails too, that failure is final.
    if (!outcome.success && outcome.exitCode == kMergeToolNotForMp4 && !plan_.joinBy &&
        plan_.format == JoinFormat::Mp4) {
        // The joiner left nothing behind; the same files still join into FLV, and the command
        // file is written again to name that file.
        note = "joined into FLV, as MP4 cannot take these files unchanged" +
               (outcome.message.empty() ? std::string() : ": " + outcome.message);
        job.output = JoinedFileNames(plan_).back();
        outcome = JoinAndWait(job);
    }
    // Runs whether the join succeeded or not.
    if (afterJoin) afterJoin();
    // Judged again after the pause: only a joined file that is there lets the files go.
    if (outcome.success && !Exists(job.output)) {
        outcome.success = false;
        outcome.message =
            std::string(kMergeToolName) + " ended without writing " + job.output.string();
    }
    // The record is marked joined before the inputs are removed. A run cut off mid-deletion then
    // finds a joined record and a joined file, and Prepare takes every file as whole.
    if (outcome.success) {
        VideoRecord record;
        record.identity = plan_.identity;
        record.joined = true;
        WriteVideoRecord(plan_.record, record);
        if (deleteAfterJoin) {
            std::error_code error;
            // Removal errors are ignored; a file that is already missing or cannot be removed
            // leaves the outcome a success.
            for (const fs::path& file : job.inputs) fs::remove(file, error);
        }
    }

    std::lock_guard lock(mutex_);
    joinOutcome_ = outcome;
    // The joined file and note are set only on success, so both stay empty after a failed join.
    if (outcome.success) {
        joinedFile_ = job.output;
        joinNote_ = std::move(note);
    }
    finishing_ = false;
    finished_ = true;
    final_ = outcome.success ? VideoState::Joined : VideoState::JoinFailed;
    return final_;
}

JoinerOutcome VideoDownload::JoinOutcome() const {
    std::lock_guard lock(mutex_);
    return joinOutcome_;
}

fs::path VideoDownload::JoinedFile() const {
    std::lock_guard lock(mutex_);
    return joinedFile_;
}

std::string VideoDownload::JoinNote() const {
    std::lock_guard lock(mutex_);
    return joinNote_;
}

// Reports the lowest-numbered failed file first. The joiner's message is used only once the video
// has ended as JoinFailed, and an empty string means nothing went wrong.
std::string VideoDownload::Failure() const {
    std::lock_guard lock(mutex_);
    for (std::size_t k = 0; k < files_.size(); ++k) {
        if (files_[k].state == FileState::Failed)
            return "download of " + plan_.files[k].filename().string() +
                   " failed: " + files_[k].failure;
    }
    if (finished_ && final_ == VideoState::JoinFailed)
        return joinOutcome_.message.empty() ? "the joiner gave no reason" : joinOutcome_.message;
    return {};
}

}  // namespace flvgrab
