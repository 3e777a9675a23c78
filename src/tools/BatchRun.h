// The batch run without widgets: a list of video page addresses, one a line, resolved one
// after another, every segment downloaded in turn into the folder "down" of the program's
// folder, each video's segments joined by its own command file "L.bat" (L the address line's
// number, blank lines counted), and the segments of a join that produced its file deleted.
// The batch window and `flvgrab-cli batch` drive it and show what it decides.
//
//   BatchRun run(programFolder, BatchAddressText(typed));
//   for (int L = run.NextLine(); L != 0; L = run.NextLine())
//       run.TakeAnswer(L, Utf8ToAnsi(PageFetcher(request for run.LineAddress(L))));
//   run.EndResolution();   // then each sequencing tick: run.SequenceTick(...)
#pragma once

#include "resolve/RegexObject.h"
#include "text/Text.h"
#include "tools/JoinerProcess.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace flvgrab {

inline constexpr char kBatchFolderName[] = "down";

// The folder "down" of the program's folder.
std::filesystem::path BatchDownloadFolder(const std::filesystem::path& programFolder);
// Segment k (from 0) of a video: name part, k, ".flv".
std::filesystem::path BatchSegmentFile(const std::filesystem::path& downFolder,
                                       const std::string& namePart, int k);
// The joined file: name part, ".flv".
std::filesystem::path BatchMergedFile(const std::filesystem::path& downFolder,
                                      const std::string& namePart);
// The command file of address line L: "L.bat".
std::filesystem::path BatchCommandFile(const std::filesystem::path& folder, int lineNumber);

// Text typed or read (UTF-8, lines ending in LF or CR LF) as code page 936 text whose lines
// end in CR LF, the form the address box's lines are counted in.
Text BatchAddressText(std::string_view typed);

class BatchRun {
  public:
    struct Row {
        int line = 0;  // the address line it belongs to
        Text address;
        Text displaySize;
        std::filesystem::path target;
        bool started = false;
    };

    enum class LineOutcome {
        Pending,         // resolved; its files are not all there yet
        NoSegments,      // the request failed or the answer held no segment
        Single,          // one segment: downloaded and kept, never joined
        Joined,          // the joiner succeeded and its file exists; the segments went
        MergeFailed,     // the joiner failed or left no file; the segments stay
        DownloadFailed,  // a segment failed; the line is not joined and its files stay
    };

    struct Line {
        int number = 0;  // from 1, blank lines counted
        Text address;
        Text title;            // the title rule's text, code page 936
        std::string namePart;  // the title made a safe, unused file name part (UTF-8)
        int firstRow = 0;      // 0-based index of its first row
        int rowCount = 0;
        bool hasCommandFile = false;  // more than one segment
        MergeJob merge;               // the join, when hasCommandFile
        LineOutcome outcome = LineOutcome::Pending;
        std::string mergeMessage;  // the joiner's message when it failed
    };

    // Command files go to the program's folder, segments and joined files to its "down".
    BatchRun(std::filesystem::path programFolder, Text addressText);

    const std::filesystem::path& DownloadFolder() const { return downFolder_; }
    const std::filesystem::path& ProgramFolder() const { return programFolder_; }

    // --- Resolution, one line at a time in line order.
    int LineCount() const { return lineCount_; }
    Text LineAddress(int lineNumber) const;
    bool LineIsBlank(int lineNumber) const;
    // The number of the line to resolve next; 0 once every line has been taken.
    int NextLine() const;
    // Takes line L's service answer (converted from UTF-8, before the character mapping): its
    // title, its rows, its file names and, with more than one segment, its merge job. Names
    // are kept apart from every earlier line's files and from files already in "down".
    const Line& TakeAnswer(int lineNumber, const Text& answerText);
    // Skips a line without asking (the command line passes over blank lines).
    const Line& SkipLine(int lineNumber);
    // Resolution is over: the row count is fixed from here on.
    void EndResolution();
    bool Resolved() const { return resolved_; }

    const std::vector<Line>& Lines() const { return lines_; }
    const std::vector<Row>& Rows() const { return rows_; }
    const Line& LineOf(const Row& row) const;

    // --- Downloads, one at a time in row order.
    int RowCount() const { return static_cast<int>(rows_.size()); }
    // 1-based number of the row whose download runs or ran last; 0 before the first.
    int CurrentRowNumber() const { return currentRowNumber_; }

    enum class Action {
        None,           // a download runs, resolution is not over, or nothing is left to do
        StartDownload,  // start row `row`: its address into its target
        Merge,          // every row has been started and ended: run the merge phase (once)
    };
    struct Step {
        Action action = Action::None;
        int row = -1;  // 0-based
    };
    // One tick of the sequencing timer. downloadRunning: a started download has not yet been
    // seen to end. With no rows at all nothing ever happens.
    Step SequenceTick(bool downloadRunning);

    // A segment of the line failed: the line keeps its files and is not joined; its rows not
    // yet started are passed over (the command line goes on with the other videos).
    void DownloadFailed(int row);

    // --- The merge phase.
    // The lines to join, in increasing line number: those with a command file whose
    // segments all arrived.
    std::vector<int> LinesToMerge() const;
    const MergeJob& MergeJobOf(int lineNumber) const;
    // What the joiner did for the line; outputExists is checked after it has ended.
    void MergeDone(int lineNumber, const MergeOutcome& outcome, bool outputExists);
    // Segment files of joined lines only.
    std::vector<std::filesystem::path> FilesToDelete() const;
    // Every command file written for the batch.
    std::vector<std::filesystem::path> CommandFiles() const;
    // Lines with one segment are complete once their download has ended.
    void Finish();

    // Nothing failed: no line without segments (blank lines aside), no failed download or join.
    bool AllSucceeded() const;

  private:
    Line& MutableLine(int lineNumber);
    Line& AddLine(int lineNumber);
    std::string UnusedNamePart(const std::string& base, int segments) const;
    std::vector<std::string> FileNamesOf(const std::string& namePart, int segments) const;

    std::filesystem::path programFolder_;
    std::filesystem::path downFolder_;
    Text addressText_;
    int lineCount_ = 0;
    RegexObject regex_;  // the run's own, as the window keeps its own
    std::vector<Line> lines_;
    std::vector<Row> rows_;
    std::vector<std::string> usedNames_;  // file names taken by earlier lines
    bool resolved_ = false;
    bool merging_ = false;
    int currentRowNumber_ = 0;
};

}  // namespace flvgrab
