// A batch: page addresses one a line, each resolved, every video's files downloaded into the
// folder "down" of the program's folder, each video joined by its own command file "L.bat" (L
// the address line's number, blank lines counted), and the files of a join that produced its
// file deleted.
//
// The whole procedure is here, for the batch window and `batch` alike; they only start it and
// show it:
//
//   BatchRun run(programFolder, CountLines(text), QualityDigit(quality));
//   run.Resolve(source, quality, serviceSettings);   // line by line, paced, in line order
//   ... a Scheduler runs run.Videos() and ends them in line order (EndInOrder when stepped) ...
//   run.EndBatch();
//
// Resolution: each line is read from the caller's source when its turn comes (so edits to the
// window's box made meanwhile count), blank lines are passed over without asking, and a pause
// of one second follows each answer of the parsing service. A line with more than one segment
// gets its command file when it is taken; a line with one segment keeps it as NAME0.flv and has
// none.
//
// Names: a video is named after its title; a name whose files belong to another video (or to
// an earlier line of this batch) becomes TITLE(2), TITLE(3) ..., while a name whose record says
// it is this same line's video from an earlier run is kept, so a rerun continues it, or finds
// it joined and fetches nothing. The records follow VideoDownload's rule: no run removes them.
//
// Streams: a line whose answer has one row naming an HLS playlist is a stream (StreamRun.h's
// AddFlatStream): one row, no command file, its files in "down" (TITLE0.ts ..., the kept
// TITLE.m3u8) under the same naming rules, joined by the program into TITLE.mp4, its pieces
// deleted after a join that produced its file. A playlist among other rows, or a stream whose
// playlist cannot be read, is refused (LineOutcome::Refused): nothing made for that line.
#pragma once

#include "engine/VideoDownload.h"
#include "resolve/ParsingService.h"
#include "resolve/RegexObject.h"
#include "text/Text.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace flvgrab {

// Text typed or read (UTF-8, lines ending in LF or CR LF) as code page 936 text whose lines
// end in CR LF, the form the address box's lines are counted in.
Text BatchAddressText(std::string_view typed);

// After each answer of the parsing service, the last one too (a window may be closed then).
inline constexpr std::chrono::milliseconds kPauseAfterAnswer{1000};

class BatchRun {
  public:
    struct Line;

    // What the caller gives the resolution.
    struct Source {
        // Address line L (from 1) as it reads now.
        std::function<Text(int lineNumber)> lineAt;
        // Waits that long (the window processing its events meanwhile).
        std::function<void(std::chrono::milliseconds)> pause;
        // Checked before each line and after each pause: false ends the batch.
        std::function<bool()> goOn;
        // Line L is about to be asked for.
        std::function<void(int lineNumber)> asking;
        // Line L has been taken (blank ones too).
        std::function<void(const Line&)> taken;
    };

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
        JoinFailed,      // the joiner failed or left no file; the segments stay
        DownloadFailed,  // a segment failed; the line is not joined and its files stay
        Stopped,         // stopped before it ended; its work stays for the next run
        Refused,         // its rows cannot be downloaded (Line::problem says why); nothing made
    };

    struct Line {
        int number = 0;  // from 1, blank lines counted
        Text address;
        Text title;            // the title rule's text, code page 936
        std::string namePart;  // the title made a safe, usable file name part (UTF-8)
        int firstRow = 0;      // 0-based index of its first row
        int rowCount = 0;
        bool hasCommandFile = false;           // more than one segment
        bool commandFileWritten = false;       // its command file is there
        std::shared_ptr<VideoDownload> video;  // the line's video, prepared; none without segments
        bool stream = false;                   // an HLS stream: one row for all its files
        std::string problem;                   // UTF-8: why a Refused line gets nothing
    };

    // Command files go to the program's folder, files to its "down". `qualityDigit` is part of
    // each video's identity; continueEarlierWork false starts every video over; `formats` are
    // what the joins write (JoinFormats: a video of segments, a stream).
    BatchRun(std::filesystem::path programFolder, int lineCount, std::string qualityDigit,
             bool continueEarlierWork = true, JoinFormats formats = {});

    const std::filesystem::path& DownloadFolder() const { return downFolder_; }
    // Makes the folder "down" when it is missing; false with `problem` (UTF-8) when it cannot.
    bool MakeDownloadFolder(std::string& problem) const;
    const std::filesystem::path& ProgramFolder() const { return programFolder_; }

    // --- Resolution, one line at a time in line order.
    // Resolves every line, paced as the source says, and ends the resolution. False when the
    // source's goOn ended it first, also during the pause after the last answer (nothing is to
    // be downloaded then).
    bool Resolve(const Source& source, Quality quality, const ServiceSettings& settings);

    int LineCount() const { return lineCount_; }
    // The number of the line to resolve next; 0 once every line has been taken.
    int NextLine() const;
    // Takes line L's address and service answer (converted from UTF-8, before the character
    // mapping): its title, its rows, its file names, its video, prepared (its record written),
    // and its command file when it has more than one segment. Returns the line.
    const Line& TakeAnswer(int lineNumber, const Text& address, const Text& answerText);
    // Skips a line without asking (a blank line).
    const Line& SkipLine(int lineNumber, const Text& address);
    // Resolution is over: the rows are fixed from here on.
    void EndResolution();
    bool Resolved() const { return resolved_; }

    const std::vector<Line>& Lines() const { return lines_; }
    const std::vector<Row>& Rows() const { return rows_; }
    int RowCount() const { return static_cast<int>(rows_.size()); }
    // The videos in line order, as a Scheduler takes them.
    std::vector<std::shared_ptr<VideoDownload>> Videos() const;
    // The row (0-based index in Rows()) that file `file` of Videos()[videoIndex] is shown on: a
    // segment's own row, or a stream's one row for each of its files.
    int RowOfFile(int videoIndex, int file) const;

    LineOutcome OutcomeOf(const Line& line) const;
    // The line's video succeeded (Succeeded, VideoDownload.h); a blank line counts as done.
    bool LineSucceeded(const Line& line) const;
    // Every line succeeded: no line without segments (blank lines aside), no failed download or
    // join, nothing stopped or left unfinished.
    bool AllSucceeded() const;
    // Every command file written for the batch.
    std::vector<std::filesystem::path> CommandFiles() const;

    // The batch is over: its command files go. The videos' records stay, so a rerun of the
    // list, or of any of its lines, recognises every line's files: it continues them, or finds
    // them joined and fetches nothing.
    void EndBatch();

  private:
    Line& AddLine(int lineNumber, const Text& address);
    Line& TakeStream(Line& line, const SegmentRecord& row, const VideoIdentity& identity);
    bool TakenInRun(const VideoPlan& plan) const;

    std::filesystem::path programFolder_;
    std::filesystem::path downFolder_;
    int lineCount_ = 0;
    std::string qualityDigit_;
    bool continueEarlierWork_ = true;
    JoinFormats formats_;
    RegexObject regex_;  // the run's own, as the window keeps its own
    std::vector<Line> lines_;
    std::vector<Row> rows_;
    std::vector<std::filesystem::path> usedFiles_;  // files given to earlier lines
    bool resolved_ = false;
};

}  // namespace flvgrab
