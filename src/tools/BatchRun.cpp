/*
 * Keeps the state of a batch run. Lines are added strictly in order through TakeAnswer or
 * SkipLine, so line L always sits at index L-1 of lines_, and each line with segments appends its
 * rows to rows_ starting at its firstRow. After EndResolution, SequenceTick hands out one download
 * at a time in row order and then a single Merge step. The caller reports failures through
 * DownloadFailed and join results through MergeDone, then calls Finish. usedNames_ collects every
 * file name claimed so far, so later lines pick different names.
 */
#include "tools/BatchRun.h"

#include "resolve/ParsingService.h"
#include "tools/SafeName.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace flvgrab {

namespace fs = std::filesystem;

fs::path BatchDownloadFolder(const fs::path& programFolder) {
    return programFolder / kBatchFolderName;
}

// Example: name part "abc" and k 2 give down/abc2.flv; because k is appended bare, title "abc1"
// segment 0 and title "abc" segment 10 would both be "abc10.flv", which UnusedNamePart keeps
// apart.
fs::path BatchSegmentFile(const fs::path& downFolder, const std::string& namePart, int k) {
    return downFolder / (namePart + std::to_string(k) + ".flv");
}

fs::path BatchMergedFile(const fs::path& downFolder, const std::string& namePart) {
    return downFolder / (namePart + ".flv");
}

fs::path BatchCommandFile(const fs::path& folder, int lineNumber) {
    return folder / (std::to_string(lineNumber) + ".bat");
}

Text BatchAddressText(std::string_view typed) {
    std::string lines;
    lines.reserve(typed.size() + typed.size() / 16);
    for (std::size_t i = 0; i < typed.size(); ++i) {
        const char c = typed[i];
        // A CR directly before an LF is dropped and the LF written as CR LF, so "a\nb\r\nc"
        // becomes "a\r\nb\r\nc"; a CR not followed by LF is kept as it is.
        if (c == '\r' && i + 1 < typed.size() && typed[i + 1] == '\n') continue;
        if (c == '\n') {
            lines += "\r\n";
        } else {
            lines += c;
        }
    }
    return Utf8ToAnsi(lines);
}

// Members are initialized in declaration order: downFolder_ reads programFolder_ and lineCount_
// reads addressText_, both members already moved in, so that order in the class must stay.
BatchRun::BatchRun(fs::path programFolder, Text addressText)
    : programFolder_(std::move(programFolder)),
      downFolder_(BatchDownloadFolder(programFolder_)),
      addressText_(std::move(addressText)),
      lineCount_(CountLines(addressText_)) {}

Text BatchRun::LineAddress(int lineNumber) const {
    return flvgrab::LineAt(addressText_, lineNumber);
}

bool BatchRun::LineIsBlank(int lineNumber) const {
    const Text address = LineAddress(lineNumber);
    // An empty line counts as blank too, since all_of holds on an empty range.
    return std::all_of(address.begin(), address.end(),
                       [](char c) { return c == ' ' || c == '\t'; });
}

int BatchRun::NextLine() const {
    const int next = static_cast<int>(lines_.size()) + 1;
    // Lines are taken in order, so the next is one past those taken; with 3 lines and 3 taken,
    // next is 4, which exceeds lineCount_ and gives 0.
    return resolved_ || next > lineCount_ ? 0 : next;
}

// Every line, skipped or answered, comes through here; requiring NextLine() keeps line L at index
// L-1. The line starts as NoSegments with firstRow at the current row count, so rows TakeAnswer
// appends next begin there. The returned reference points into lines_ and lasts only until the
// next line is added.
BatchRun::Line& BatchRun::AddLine(int lineNumber) {
    if (lineNumber != NextLine()) throw std::logic_error("batch lines are taken in order");
    Line& line = lines_.emplace_back();
    line.number = lineNumber;
    line.address = LineAddress(lineNumber);
    line.firstRow = RowCount();
    line.outcome = LineOutcome::NoSegments;
    return line;
}

BatchRun::Line& BatchRun::MutableLine(int lineNumber) {
    // Line numbers map straight to indexes because AddLine keeps lines in order; a number not yet
    // added throws.
    if (lineNumber < 1 || lineNumber > static_cast<int>(lines_.size()))
        throw std::out_of_range("no such batch line");
    return lines_[static_cast<std::size_t>(lineNumber - 1)];
}

const BatchRun::Line& BatchRun::LineOf(const Row& row) const {
    // row.line is 1-based; at() throws for a line that was never added.
    return lines_.at(static_cast<std::size_t>(row.line - 1));
}

// Names only, with no folder: "abc" and 3 segments give abc0.flv, abc1.flv, abc2.flv and abc.flv;
// one segment gets no joined name, since it is never joined.
std::vector<std::string> BatchRun::FileNamesOf(const std::string& namePart, int segments) const {
    std::vector<std::string> names;
    for (int k = 0; k < segments; ++k) {
        names.push_back(BatchSegmentFile({}, namePart, k).filename().string());
    }
    if (segments > 1) names.push_back(BatchMergedFile({}, namePart).filename().string());
    return names;
}

// The title's name part, or the first of "name(2)", "name(3)" ... whose files neither an
// earlier line of this batch uses nor lie in "down" already: a second video of the same title
// (or one whose segment names would meet another video's) never overwrites the first, and an
// earlier batch's finished files stay as they are.
std::string BatchRun::UnusedNamePart(const std::string& base, int segments) const {
    // The loop has no bound and ends only at the first candidate whose every name is free.
    for (int attempt = 1;; ++attempt) {
        const std::string candidate = NumberedNamePart(base, attempt);
        bool free = true;
        for (const std::string& name : FileNamesOf(candidate, segments)) {
            // With an error code, exists reports false when the check itself fails, so such a name
            // counts as free.
            std::error_code error;
            if (std::find(usedNames_.begin(), usedNames_.end(), name) != usedNames_.end() ||
                fs::exists(downFolder_ / name, error)) {
                free = false;
                break;
            }
        }
        if (free) return candidate;
    }
}

const BatchRun::Line& BatchRun::TakeAnswer(int lineNumber, const Text& answerText) {
    // The line is added first so its firstRow is the row count before its own rows; its names are
    // reserved in usedNames_ before any later line chooses.
    Line& line = AddLine(lineNumber);
    const Text mapped = MapAnswerCharacters(answerText);
    line.title = BatchAnswerTitle(mapped);
    const std::vector<SegmentRecord> records = ReadSegments(mapped, regex_);
    // No segments: the line keeps NoSegments, with no rows and no name part.
    if (records.empty()) return line;

    const int segments = static_cast<int>(records.size());
    line.namePart = UnusedNamePart(SafeFileNamePart(line.title), segments);
    for (std::string& name : FileNamesOf(line.namePart, segments))
        usedNames_.push_back(std::move(name));
    line.rowCount = segments;
    line.outcome = LineOutcome::Pending;
    for (int k = 0; k < segments; ++k) {
        Row row;
        row.line = lineNumber;
        row.address = records[static_cast<std::size_t>(k)].address;
        row.displaySize = records[static_cast<std::size_t>(k)].displaySize;
        row.target = BatchSegmentFile(downFolder_, line.namePart, k);
        line.merge.inputs.push_back(row.target);
        rows_.push_back(std::move(row));
    }
    if (segments > 1) {
        line.hasCommandFile = true;
        line.merge.commandFile = BatchCommandFile(programFolder_, lineNumber);
        line.merge.output = BatchMergedFile(downFolder_, line.namePart);
    } else {
        // A single segment is never joined: with no inputs it can never reach FilesToDelete, and
        // Finish later marks it Single.
        line.merge.inputs.clear();
    }
    return line;
}

const BatchRun::Line& BatchRun::SkipLine(int lineNumber) {
    return AddLine(lineNumber);
}

void BatchRun::EndResolution() {
    resolved_ = true;
}

BatchRun::Step BatchRun::SequenceTick(bool downloadRunning) {
    Step step;
    // Nothing is handed out before resolution ends, while a download runs, or after Merge has been
    // given once.
    if (!resolved_ || downloadRunning || merging_) return step;
    // Example with 3 rows: while row 3 is unstarted, it is started with step.row 2; on the next
    // idle tick every row is started, the scan reaches i == 3 and returns Merge, after which
    // merging_ holds every later tick at None.
    for (int i = 1; i <= RowCount(); ++i) {
        Row& row = rows_[static_cast<std::size_t>(i - 1)];
        if (!row.started) {
            currentRowNumber_ = i;
            row.started = true;
            step.action = Action::StartDownload;
            step.row = i - 1;
            return step;
        }
        if (i == RowCount()) {
            merging_ = true;
            step.action = Action::Merge;
            return step;
        }
    }
    return step;
}

// row is 0-based. Marking every row of the line started makes SequenceTick pass over those not yet
// begun, and the outcome leaves Pending, so LinesToMerge skips the line.
void BatchRun::DownloadFailed(int row) {
    Line& line = MutableLine(rows_.at(static_cast<std::size_t>(row)).line);
    line.outcome = LineOutcome::DownloadFailed;
    for (int r = line.firstRow; r < line.firstRow + line.rowCount; ++r)
        rows_[static_cast<std::size_t>(r)].started = true;
}

// By the merge phase, Pending with a command file means no segment failed; the numbers come in
// line order because lines_ is kept in line order.
std::vector<int> BatchRun::LinesToMerge() const {
    std::vector<int> numbers;
    for (const Line& line : lines_) {
        if (line.hasCommandFile && line.outcome == LineOutcome::Pending)
            numbers.push_back(line.number);
    }
    return numbers;
}

const MergeJob& BatchRun::MergeJobOf(int lineNumber) const {
    return lines_.at(static_cast<std::size_t>(lineNumber - 1)).merge;
}

void BatchRun::MergeDone(int lineNumber, const MergeOutcome& outcome, bool outputExists) {
    Line& line = MutableLine(lineNumber);
    // Joined needs both the joiner's success and the output file; anything else records
    // MergeFailed with the joiner's message, which keeps the segments out of FilesToDelete.
    if (outcome.success && outputExists) {
        line.outcome = LineOutcome::Joined;
        line.mergeMessage.clear();
    } else {
        line.outcome = LineOutcome::MergeFailed;
        line.mergeMessage = outcome.message;
    }
}

std::vector<fs::path> BatchRun::FilesToDelete() const {
    std::vector<fs::path> files;
    for (const Line& line : lines_) {
        if (line.outcome != LineOutcome::Joined) continue;
        files.insert(files.end(), line.merge.inputs.begin(), line.merge.inputs.end());
    }
    return files;
}

// Outcome does not matter here: lines whose download or join failed still had their command file
// listed.
std::vector<fs::path> BatchRun::CommandFiles() const {
    std::vector<fs::path> files;
    for (const Line& line : lines_) {
        if (line.hasCommandFile) files.push_back(line.merge.commandFile);
    }
    return files;
}

// Lines with a command file are left as they are, so one never reported by MergeDone stays
// Pending; a failed single-segment line stays DownloadFailed.
void BatchRun::Finish() {
    for (Line& line : lines_) {
        if (line.outcome == LineOutcome::Pending && !line.hasCommandFile)
            line.outcome = LineOutcome::Single;
    }
}

// Only lines actually taken are checked, so a batch with no lines succeeds; a line without
// segments fails it unless its address line is blank, and a line still Pending fails it too.
bool BatchRun::AllSucceeded() const {
    for (const Line& line : lines_) {
        switch (line.outcome) {
            case LineOutcome::Single:
            case LineOutcome::Joined:
                break;
            case LineOutcome::NoSegments:
                if (!LineIsBlank(line.number)) return false;
                break;
            case LineOutcome::Pending:
            case LineOutcome::MergeFailed:
            case LineOutcome::DownloadFailed:
                return false;
        }
    }
    return true;
}

}  // namespace flvgrab
