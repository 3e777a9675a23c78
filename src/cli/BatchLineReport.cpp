/*
 * Turns one batch address line into messages on the shared progress line: ReportLineTaken speaks
 * once the line's resolution is done, ReportLineEnd once its video has ended. Addresses go through
 * AnsiToUtf8, then TerminalSafe, before printing, as do the service's problems and the name parts.
 */
#include "BatchLineReport.h"

#include "text/TerminalSafe.h"

namespace flvgrab::cli {

void ReportLineTaken(const BatchRun::Line& resolved, ProgressLine& line) {
    // A blank line has nothing to report, so it returns before the progress line is even cleared.
    if (IsBlank(resolved.address)) return;
    line.Clear();  // the line's own message replaces "resolving"
    const std::string head = "line " + std::to_string(resolved.number) + ": ";
    // The problem and no-rows cases come first and return, so the lines below that read
    // resolved.video run only for a line with rows and no problem.
    if (!resolved.problem.empty()) {
        line.Print(head + TerminalSafe(AnsiToUtf8(resolved.address)) + ": " +
                   TerminalSafe(resolved.problem));
        return;
    }
    if (resolved.rowCount == 0) {
        line.Print(head + "no segments for " + TerminalSafe(AnsiToUtf8(resolved.address)));
        return;
    }
    // A stream's one row stands for all its files (pieces, keys ...): those are what is counted.
    const int files = resolved.video->FileCount();
    if (resolved.stream) {
        line.Print(head + TerminalSafe(resolved.namePart) + ", stream of " + std::to_string(files) +
                   (files == 1 ? " file" : " files"));
    } else {
        line.Print(head + TerminalSafe(resolved.namePart) + ", " + std::to_string(files) +
                   (files == 1 ? " segment" : " segments"));
    }
    const EarlierWork& earlier = resolved.video->Earlier();
    // A join from before outranks any counts of whole or partial files; a video with neither from
    // before gets no second message.
    if (earlier.joined) {
        line.Print(head + "joined by an earlier run, nothing to fetch");
    } else if (earlier.wholeFiles > 0 || earlier.partialFiles > 0) {
        line.Print(head + "continuing an earlier run" +
                   (resolved.stream ? " from its kept playlist: " : ": ") +
                   std::to_string(earlier.wholeFiles) + " of " + std::to_string(files) +
                   " files whole, " + std::to_string(earlier.partialFiles) + " partial");
    }
    // Said only when a command file was due and could not be written; its path is printed as it
    // stands.
    if (resolved.hasCommandFile && !resolved.commandFileWritten)
        line.Print(head + "cannot write " + resolved.video->Plan().joinJob.commandFile.string());
}

void ReportLineEnd(const BatchRun& run, const BatchRun::Line& line, ProgressLine& progress) {
    const std::string head = "line " + std::to_string(line.number) + ": ";
    // Only Joined, DownloadFailed and JoinFailed print here; every other outcome falls to default
    // and stays silent.
    switch (run.OutcomeOf(line)) {
        case BatchRun::LineOutcome::Joined:
            progress.Print(head + "joined " + TerminalSafe(line.video->JoinedFile().string()));
            if (const std::string note = line.video->JoinNote(); !note.empty())
                progress.Print(head + "note: " + TerminalSafe(note));
            break;
        case BatchRun::LineOutcome::DownloadFailed:
            progress.Print(head + TerminalSafe(line.namePart) + ": " +
                           TerminalSafe(line.video->Failure()) +
                           "; its files are kept for the next run");
            break;
        case BatchRun::LineOutcome::JoinFailed:
            progress.Print(head + TerminalSafe(line.namePart) + ": join failed, the " +
                           (line.stream ? "pieces" : "segments") +
                           " are kept: " + TerminalSafe(line.video->Failure()));
            break;
        default:
            break;
    }
}

}  // namespace flvgrab::cli
