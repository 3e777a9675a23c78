/*
 * Drives a batch through resolution and reporting. Resolve walks the address lines in order
 * through NextLine, passes blank ones to SkipLine and sends each other one to the parsing service,
 * whose answer TakeAnswer turns into a Line, its Rows and a prepared VideoDownload, or hands to
 * TakeStream when it is a single playlist row. usedFiles_ collects every path given to earlier
 * lines, so a title that collides inside the run gets another name. Once EndResolution sets
 * resolved_, NextLine returns 0 and AddLine throws, so the rows stay fixed. Videos, RowOfFile and
 * OutcomeOf then read the lines, and EndBatch removes the command files.
 */
#include "engine/BatchRun.h"

#include "engine/StreamRun.h"
#include "engine/VideoFiles.h"
#include "files/SafeName.h"
#include "net/PageFetcher.h"
#include "resolve/ParsingService.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace flvgrab {

namespace fs = std::filesystem;

namespace {

// Every name a plan puts on disk.
std::vector<fs::path> FilesOf(const VideoPlan& plan) {
    // The list holds segment files, then the names the join writes, then the record. TakenInRun
    // checks this same list and usedFiles_ receives it, so both see every name a plan claims.
    std::vector<fs::path> files = plan.files;
    for (fs::path& joined : JoinedFileNames(plan)) files.push_back(std::move(joined));
    files.push_back(plan.record);
    return files;
}

}  // namespace

// Drops the CR of each CR LF pair and writes every LF as CR LF, so "a\r\nb\nc" becomes
// "a\r\nb\r\nc". A lone CR not followed by LF is copied as it is.
Text BatchAddressText(std::string_view typed) {
    std::string lines;
    // The reserve adds one byte per 16 input bytes for the inserted CRs; input with more lines
    // than that just makes the string grow.
    lines.reserve(typed.size() + typed.size() / 16);
    for (std::size_t i = 0; i < typed.size(); ++i) {
        const char c = typed[i];
        if (c == '\r' && i + 1 < typed.size() && typed[i + 1] == '\n') continue;
        if (c == '\n') {
            lines += "\r\n";
        } else {
            lines += c;
        }
    }
    return Utf8ToAnsi(lines);
}

BatchRun::BatchRun(fs::path programFolder, int lineCount, std::string qualityDigit,
                   bool continueEarlierWork, JoinFormats formats)
    : programFolder_(std::move(programFolder)),
      downFolder_(BatchDownloadFolder(programFolder_)),
      lineCount_(lineCount),
      qualityDigit_(std::move(qualityDigit)),
      continueEarlierWork_(continueEarlierWork),
      formats_(formats) {}

bool BatchRun::MakeDownloadFolder(std::string& problem) const {
    std::error_code error;
    fs::create_directories(downFolder_, error);
    // The second check confirms the path is a directory; when that check fails without a system
    // error, the problem names only the folder.
    if (!error && fs::is_directory(downFolder_, error)) return true;
    problem = "cannot create " + downFolder_.string() + (error ? ": " + error.message() : "");
    return false;
}

int BatchRun::NextLine() const {
    // Lines are stored in order from 1, so the next number is one past the count. With lineCount_
    // 3 and two lines taken it is 3; with three taken it is 0; after EndResolution it is 0
    // whatever the count.
    const int next = static_cast<int>(lines_.size()) + 1;
    return resolved_ || next > lineCount_ ? 0 : next;
}

BatchRun::Line& BatchRun::AddLine(int lineNumber, const Text& address) {
    // firstRow is the current row count, which is only this line's start when every earlier line's
    // rows are already in rows_; taking lines out of order would break that.
    if (lineNumber != NextLine()) throw std::logic_error("batch lines are taken in order");
    Line& line = lines_.emplace_back();
    line.number = lineNumber;
    line.address = address;
    line.firstRow = RowCount();
    return line;
}

bool BatchRun::TakenInRun(const VideoPlan& plan) const {
    // A plan clashes when any one of its files, joined outputs or record was given to an earlier
    // line; each name is searched linearly in usedFiles_.
    for (const fs::path& file : FilesOf(plan)) {
        if (std::find(usedFiles_.begin(), usedFiles_.end(), file) != usedFiles_.end()) return true;
    }
    return false;
}

const BatchRun::Line& BatchRun::TakeAnswer(int lineNumber, const Text& address,
                                           const Text& answerText) {
    Line& line = AddLine(lineNumber, address);
    const Text mapped = MapAnswerCharacters(answerText);
    // The title is taken before the segments are read, so a line without segments still carries
    // its title.
    line.title = BatchAnswerTitle(mapped);
    const std::vector<SegmentRecord> records = ReadSegments(mapped, regex_);
    // No segment: the line keeps rowCount 0, no video and an empty problem, which OutcomeOf
    // reports as NoSegments.
    if (records.empty()) return line;

    std::vector<Text> addresses;
    std::vector<std::string> rows;
    for (const SegmentRecord& record : records) {
        addresses.push_back(record.address);
        // The UTF-8 copies feed only KindOfRows; the plan gets the ANSI addresses.
        rows.push_back(AnsiToUtf8(record.address));
    }
    VideoIdentity identity;
    identity.page = AnsiToUtf8(address);
    identity.quality = qualityDigit_;
    const StreamRows kind = KindOfRows(rows);
    // A refusal sets problem and leaves video empty, which OutcomeOf maps to Refused; no plan, row
    // or used name is recorded for it.
    if (kind.kind == StreamRows::Kind::Refused) {
        line.problem = kind.problem;
        return line;
    }
    if (kind.kind == StreamRows::Kind::Stream) return TakeStream(line, records.front(), identity);
    const fs::path commandFile = BatchCommandFile(programFolder_, lineNumber);
    // The name starts from the safe title. The first lambda builds the plan for a candidate name,
    // and the second rejects a candidate whose files an earlier line of this run already holds.
    VideoPlan plan = PlanUnderUsableName(
        SafeFileNamePart(line.title),
        [&](const std::string& name) {
            return BatchVideoPlan(downFolder_, name, commandFile, addresses, identity,
                                  formats_.segments);
        },
        [this](const VideoPlan& candidate) { return TakenInRun(candidate); });
    // Each segment's announced size goes to the hint at the same index as its file in plan.files.
    for (std::size_t k = 0; k < records.size(); ++k)
        plan.sizeHints[k] = AnnouncedSize(records[k].size);
    // Names are claimed only once the plan is final, so the next line's TakenInRun sees them.
    for (fs::path& file : FilesOf(plan)) usedFiles_.push_back(std::move(file));

    line.namePart = plan.name;
    line.rowCount = static_cast<int>(records.size());
    line.hasCommandFile = records.size() > 1;
    // Rows are appended in segment order, so segment k of this line is row firstRow + k.
    for (std::size_t k = 0; k < records.size(); ++k) {
        Row row;
        row.line = lineNumber;
        row.address = records[k].address;
        row.displaySize = records[k].displaySize;
        row.target = plan.files[k];
        rows_.push_back(std::move(row));
    }
    line.video = std::make_shared<VideoDownload>(std::move(plan), continueEarlierWork_);
    // Prepare runs before the command file is written, so a failed command file still leaves a
    // prepared video.
    line.video->Prepare();
    if (line.hasCommandFile)
        line.commandFileWritten = WriteMergeCommandFile(line.video->Plan().joinJob);
    return line;
}

// A stream line gets exactly one row, whose target is the join's output, however many files the
// video has.
BatchRun::Line& BatchRun::TakeStream(Line& line, const SegmentRecord& row,
                                     const VideoIdentity& identity) {
    StreamRequest request;
    request.address = AnsiToUtf8(row.address);
    request.quality = StreamQualityFor(qualityDigit_);
    const FolderVideo added =
        AddFlatStream(downFolder_, SafeFileNamePart(line.title), request,
                      {identity.page, identity.quality}, formats_.streams, continueEarlierWork_,
                      [this](const VideoPlan& candidate) { return TakenInRun(candidate); });
    if (!added.problem.empty()) {
        // A stream that cannot be read, or whose files cannot be written, is not downloaded;
        // a record already written stays (it only tells a later run these files are its own).
        line.problem = added.problem;
        return line;
    }
    const VideoPlan& plan = added.video->Plan();
    for (fs::path& file : FilesOf(plan)) usedFiles_.push_back(std::move(file));
    // The join's inputs, the pieces, are claimed on top of FilesOf, so a later line cannot take a
    // piece name.
    for (const fs::path& file : plan.joinJob.inputs) usedFiles_.push_back(file);
    line.namePart = plan.name;
    line.rowCount = 1;
    line.stream = true;
    Row shown;
    shown.line = line.number;
    shown.address = row.address;
    shown.displaySize = row.displaySize;
    shown.target = plan.joinJob.output;
    rows_.push_back(std::move(shown));
    line.video = added.video;
    return line;
}

bool BatchRun::Resolve(const Source& source, Quality quality, const ServiceSettings& settings) {
    // The loop ends when NextLine returns 0, after lineCount_ lines. goOn is asked before each
    // line and once more after the last pause, so closing the window during that pause returns
    // false with the resolution not ended.
    for (int L = NextLine(); L != 0; L = NextLine()) {
        if (source.goOn && !source.goOn()) return false;
        // Read when its turn comes: edits made during the pauses count.
        const Text address = source.lineAt(L);
        if (IsBlank(address)) {
            const Line& line = SkipLine(L, address);
            if (source.taken) source.taken(line);
            continue;
        }
        if (source.asking) source.asking(L);
        // The fetched page is converted out of UTF-8 here, before TakeAnswer, which expects ANSI
        // text.
        const Text answer =
            Utf8ToAnsi(PageFetcher(ServiceRequestAddress(address, quality, settings)));
        const Line& line = TakeAnswer(L, address, answer);
        if (source.taken) source.taken(line);
        // The pause follows every answer, the last one too; blank lines get none, since they made
        // no request.
        if (source.pause) source.pause(kPauseAfterAnswer);
    }
    if (source.goOn && !source.goOn()) return false;
    EndResolution();
    return true;
}

const BatchRun::Line& BatchRun::SkipLine(int lineNumber, const Text& address) {
    return AddLine(lineNumber, address);
}

void BatchRun::EndResolution() {
    resolved_ = true;
}

std::vector<std::shared_ptr<VideoDownload>> BatchRun::Videos() const {
    std::vector<std::shared_ptr<VideoDownload>> videos;
    for (const Line& line : lines_) {
        // Only lines with a video are listed, so index i here is not line i; RowOfFile counts the
        // same way.
        if (line.video) videos.push_back(line.video);
    }
    return videos;
}

int BatchRun::RowOfFile(int videoIndex, int file) const {
    int index = 0;
    for (const Line& line : lines_) {
        if (!line.video) continue;
        // Counts only lines with a video, as Videos does. If video 1 is a line whose firstRow is 4
        // and file 2 sits on that video's row 2, the result is 6.
        if (index++ == videoIndex) return line.firstRow + line.video->RowOfFile(file);
    }
    throw std::out_of_range("no video " + std::to_string(videoIndex) + " in the batch");
}

BatchRun::LineOutcome BatchRun::OutcomeOf(const Line& line) const {
    // Without a video, an empty problem means no segments (a blank line also lands here), and a
    // set problem means Refused.
    if (!line.video) return line.problem.empty() ? LineOutcome::NoSegments : LineOutcome::Refused;
    switch (line.video->State()) {
        case VideoState::Downloading:
        case VideoState::Ready:
            return LineOutcome::Pending;
        case VideoState::Joined:
            return LineOutcome::Joined;
        case VideoState::Kept:
            return LineOutcome::Single;
        case VideoState::DownloadFailed:
            return LineOutcome::DownloadFailed;
        case VideoState::JoinFailed:
            return LineOutcome::JoinFailed;
        case VideoState::Stopped:
            return LineOutcome::Stopped;
    }
    return LineOutcome::Pending;
}

bool BatchRun::LineSucceeded(const Line& line) const {
    // A line without a video succeeds only when its address is blank; a line that found no
    // segments or was refused fails.
    if (!line.video) return IsBlank(line.address);
    return Succeeded(line.video->State());
}

bool BatchRun::AllSucceeded() const {
    return std::all_of(lines_.begin(), lines_.end(),
                       [this](const Line& line) { return LineSucceeded(line); });
}

std::vector<fs::path> BatchRun::CommandFiles() const {
    std::vector<fs::path> files;
    for (const Line& line : lines_) {
        // hasCommandFile is set only on lines that then get a video, so line.video is present
        // here.
        if (line.hasCommandFile) files.push_back(line.video->Plan().joinJob.commandFile);
    }
    return files;
}

void BatchRun::EndBatch() {
    std::error_code error;
    // One error_code collects every removal's error and nothing reads it, so a missing or locked
    // file does not stop the others.
    for (const fs::path& file : CommandFiles()) fs::remove(file, error);
}

}  // namespace flvgrab
