/*
 * Writes the end-of-run report on stdout. OutcomeWord maps each line outcome to the word of the
 * second column, and PrintBatchSummary walks run.Lines() in order, printing one tab-separated line
 * per address line while tallying successes and failures for the closing count line.
 */
#include "BatchSummary.h"

#include "text/TerminalSafe.h"

namespace flvgrab::cli {

namespace {

const char* OutcomeWord(BatchRun::LineOutcome outcome) {
    switch (outcome) {
        case BatchRun::LineOutcome::Joined:
            return "joined";
        case BatchRun::LineOutcome::Single:
            return "kept";
        case BatchRun::LineOutcome::NoSegments:
            return "no segments";
        case BatchRun::LineOutcome::DownloadFailed:
            return "download failed";
        case BatchRun::LineOutcome::JoinFailed:
            return "join failed";
        case BatchRun::LineOutcome::Stopped:
            return "stopped";
        case BatchRun::LineOutcome::Refused:
            return "refused";
        // Pending breaks out to the fallback, so an unfinished line reads "not finished".
        case BatchRun::LineOutcome::Pending:
            break;
    }
    return "not finished";
}

}  // namespace

void PrintBatchSummary(const BatchRun& run, std::ostream& out) {
    int joined = 0;
    int failed = 0;
    for (const BatchRun::Line& l : run.Lines()) {
        // Left out only when the address is blank and no rows came of it.
        if (IsBlank(l.address) && l.rowCount == 0) continue;
        (run.LineSucceeded(l) ? joined : failed) += 1;
        std::string detail;
        const BatchRun::LineOutcome outcome = run.OutcomeOf(l);
        switch (outcome) {
            case BatchRun::LineOutcome::Joined:
                detail = l.video->JoinedFile().string();
                break;
            case BatchRun::LineOutcome::Single:
                // A single-file video names the first of its plan's files.
                detail = l.video->Plan().files.front().string();
                break;
            case BatchRun::LineOutcome::JoinFailed:
                detail = TerminalSafe(l.video->Failure());
                break;
            case BatchRun::LineOutcome::Refused:
                detail = TerminalSafe(AnsiToUtf8(l.address)) + ": " + TerminalSafe(l.problem);
                break;
            default:
                detail = TerminalSafe(AnsiToUtf8(l.address));
                break;
        }
        out << "line " << l.number << "\t" << OutcomeWord(outcome) << "\t" << TerminalSafe(detail)
            << "\n";
    }
    // Example: 1 success and 2 failures print "1 video done, 2 failed; files in " and the download
    // folder; the flush puts it out before anything the caller writes next.
    out << joined << (joined == 1 ? " video" : " videos") << " done, " << failed
        << " failed; files in " << TerminalSafe(run.DownloadFolder().string()) << "\n"
        << std::flush;
}

}  // namespace flvgrab::cli
