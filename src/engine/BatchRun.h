// A batch: page addresses one a line, each resolved, every video's files downloaded into the
// folder "down" of the program's folder, each video joined by its own command file "L.bat" (L
// the address line's number, blank lines counted), and the files of a join that produced its
// file deleted.
//
// The resolution is the caller's to pace (the window asks on its own thread with its pauses and
// reads the box's current text at each line; the command line reads a file): it hands each
// line's answer to TakeAnswer in line order. Each line with segments becomes a VideoDownload, which
// a Scheduler then runs.
//
//   BatchRun run(programFolder, CountLines(text), QualityDigit(quality));
//   for (int L = run.NextLine(); L != 0; L = run.NextLine())
//       run.TakeAnswer(L, LineAt(text, L), Utf8ToAnsi(PageFetcher(request for that line)));
//   run.EndResolution();
//   ... a Scheduler runs run.Videos() ...
//   run.EndBatch();
//
// Names: a video is named after its title; a name whose files belong to another video (or to
// an earlier line of this batch) becomes TITLE(2), TITLE(3) ..., while a name whose record says
// it is this same line's video from an earlier run is kept, so a rerun continues it.
#pragma once

#include "engine/VideoDownload.h"
#include "resolve/RegexObject.h"
#include "text/Text.h"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace flvgrab {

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
    };

    enum class LineOutcome {
        Pending,         // resolved; not ended yet
        NoSegments,      // the request failed or the answer held no segment
        Single,          // one segment: downloaded and kept, never joined
        Joined,          // the joiner succeeded and its file exists; the segments went
        MergeFailed,     // the joiner failed or left no file; the segments stay
        DownloadFailed,  // a segment failed; the line is not joined and its files stay
        Stopped,         // stopped before it ended; its work stays for the next run
    };

    struct Line {
        int number = 0;  // from 1, blank lines counted
        Text address;
        Text title;            // the title rule's text, code page 936
        std::string namePart;  // the title made a safe, usable file name part (UTF-8)
        int firstRow = 0;      // 0-based index of its first row
        int rowCount = 0;
        bool hasCommandFile = false;           // more than one segment
        std::shared_ptr<VideoDownload> video;  // the line's video, prepared; none without segments
    };

    // Command files go to the program's folder, files to its "down". `qualityDigit` is part of
    // each video's identity; continueEarlierWork false starts every video over; `format` is what
    // the joins write.
    BatchRun(std::filesystem::path programFolder, int lineCount, std::string qualityDigit,
             bool continueEarlierWork = true, JoinFormat format = JoinFormat::Flv);

    const std::filesystem::path& DownloadFolder() const { return downFolder_; }
    const std::filesystem::path& ProgramFolder() const { return programFolder_; }

    // --- Resolution, one line at a time in line order.
    int LineCount() const { return lineCount_; }
    // The number of the line to resolve next; 0 once every line has been taken.
    int NextLine() const;
    // Takes line L's address and service answer (converted from UTF-8, before the character
    // mapping): its title, its rows, its file names and its video, prepared (its record
    // written). Returns the line.
    const Line& TakeAnswer(int lineNumber, const Text& address, const Text& answerText);
    // Skips a line without asking (the command line passes over blank lines).
    const Line& SkipLine(int lineNumber, const Text& address);
    // Resolution is over: the rows are fixed from here on.
    void EndResolution();
    bool Resolved() const { return resolved_; }

    const std::vector<Line>& Lines() const { return lines_; }
    const std::vector<Row>& Rows() const { return rows_; }
    int RowCount() const { return static_cast<int>(rows_.size()); }
    // The videos in line order, as a Scheduler takes them.
    std::vector<std::shared_ptr<VideoDownload>> Videos() const;

    LineOutcome OutcomeOf(const Line& line) const;
    // Nothing failed: no line without segments (blank lines aside), no failed download or join,
    // nothing stopped or left unfinished.
    bool AllSucceeded() const;
    // Every command file written for the batch.
    std::vector<std::filesystem::path> CommandFiles() const;

    // The batch is over: its command files go; when everything succeeded, so do the videos'
    // records (a later run of the same list is a new batch). Otherwise the records stay, so a
    // rerun recognises every line's files and continues.
    void EndBatch();

  private:
    Line& AddLine(int lineNumber, const Text& address);
    bool TakenInRun(const VideoPlan& plan) const;

    std::filesystem::path programFolder_;
    std::filesystem::path downFolder_;
    int lineCount_ = 0;
    std::string qualityDigit_;
    bool continueEarlierWork_ = true;
    JoinFormat format_ = JoinFormat::Flv;
    RegexObject regex_;  // the run's own, as the window keeps its own
    std::vector<Line> lines_;
    std::vector<Row> rows_;
    std::vector<std::filesystem::path> usedFiles_;  // files given to earlier lines
    bool resolved_ = false;
};

}  // namespace flvgrab
