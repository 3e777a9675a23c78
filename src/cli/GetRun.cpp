/*
 * Drives one `get` run. Each video the pages list gets a GetEntry, is planned and is handed to the
 * scheduler, and the driver steps the scheduler until that video settles before the next one is
 * taken. Scheduler events pass through RunEvents to OnEvent on the loop's thread, which reports
 * each end as it happens. After the last video, the scheduler is closed and run until done. Then
 * every entry is reported, the summary is printed and the exit code is chosen.
 */
#include "GetRun.h"

#include "EndReport.h"
#include "GetMessages.h"
#include "GetSummary.h"
#include "StopSignal.h"
#include "text/TerminalSafe.h"

#include <iostream>

namespace flvgrab::cli {

// Member order matters here. events_ comes before scheduler_, so WithEvents can take its handler.
// scheduler_, events_ and line_ come before driver_, which holds references to them.
GetRun::GetRun(const GetOptions& options, const CliContext& context, std::filesystem::path dir,
               ScheduleSettings schedule, JoinFormats format)
    : options_(options),
      settings_(WithOverrides(LoadServiceSettings(), context.serviceHost, context.serviceToken)),
      quality_(options.quality == "hd" ? Quality::High : Quality::Standard),
      line_(ProgressLine::ForStderr()),
      scheduler_(WithEvents(std::move(schedule))),
      driver_(scheduler_, events_, line_),
      planner_(options, settings_, quality_, std::move(dir), format, line_) {
    // This is set in the body because the lambda calls a member of this run.
    driver_.onEvent = [this](const RunEvent& event) { OnEvent(event); };
}

int GetRun::Run() {
    const std::vector<PageVideo> videos = CollectVideos(options_.urls, quality_, settings_, line_);
    videoCount_ = static_cast<int>(videos.size());
    bool stopped = false;
    for (const PageVideo& video : videos) {
        if (Stopping()) break;
        GetEntry& entry = entries_.emplace_back();
        entry.what = AnsiToUtf8(video.address);
        // entries_.size() is read after emplace_back, so counting starts at 1: with three videos,
        // the second entry reads "video 2/3".
        entry.counter =
            "video " + std::to_string(entries_.size()) + "/" + std::to_string(videoCount_);
        if (!video.failure.empty()) {
            entry.message = video.failure;
            ReportEnd(entry, scheduler_, line_);
            continue;
        }
        // The same page twice in one run (a channel may list a video twice) is fetched once.
        if (auto earlier = entryByAddress_.find(entry.what); earlier != entryByAddress_.end()) {
            entry.sameAs = earlier->second;
            Say(line_,
                entry.counter + ": " + TerminalSafe(entry.what) + ": listed again, fetched once");
            entry.reported = true;
            continue;
        }
        // The address is recorded before Schedule, so a video whose plan fails still claims it,
        // and a later repeat points at that failed entry.
        entryByAddress_[entry.what] = static_cast<int>(entries_.size()) - 1;
        if (!Schedule(video, entry)) {
            ReportEnd(entry, scheduler_, line_);
            continue;
        }
        // Its files, N side by side; its join then runs beside the next video's downloads.
        const int index = entry.scheduled;
        const std::string counter = entry.counter;
        driver_.head = [counter] { return counter + "  "; };
        // RunUntil returns false only when a stop signal ended the run.
        if (!driver_.RunUntil([&] { return scheduler_.VideoAt(index)->Settled(); })) {
            stopped = true;
            break;
        }
    }
    // The scheduler is closed before the final wait, which steps it until Done holds.
    scheduler_.Close();
    if (!stopped && !Stopping()) {
        driver_.head = [] { return std::string("joining  "); };
        stopped = !driver_.RunUntil([&] { return scheduler_.Done(); });
    }
    stopped = stopped || Stopping();
    if (!stopped) {
        // The run's end state, in a log as well.
        driver_.head = [this] {
            return entries_.empty() ? std::string() : entries_.back().counter + "  ";
        };
        driver_.Show(true);
    }
    line_.Finish();
    // This second pass reports whatever the events did not, such as videos left unfinished by a
    // stop; ReportEnd skips entries already reported.
    for (GetEntry& entry : entries_) ReportEnd(entry, scheduler_, line_);
    PrintSummary(entries_, videoCount_, scheduler_, std::cout);
    if (stopped) {
        std::cerr << "flvgrab-cli get: stopped; the partial work is kept: run the same command "
                     "again to continue\n";
        // StopSignal() is the signal caught: 2 for Ctrl-C gives 130.
        return 128 + StopSignal();
    }
    // Any entry that is not done makes the exit code failed, including a repeat whose earlier
    // entry failed.
    for (const GetEntry& entry : entries_) {
        if (!Succeeded(entries_, entry, scheduler_)) return kExitFailed;
    }
    return kExitOk;
}

bool GetRun::Schedule(const PageVideo& video, GetEntry& entry) {
    std::shared_ptr<VideoDownload> prepared = planner_.Plan(video, entry);
    if (!prepared) return false;
    entry.scheduled = scheduler_.Add(std::move(prepared));
    // One push per Add keeps entryOf_ in step with the scheduler's indices, and OnEvent reads it
    // by the event's video index.
    entryOf_.push_back(static_cast<int>(entries_.size()) - 1);
    return true;
}

// Only VideoEnded matters here; its video field is a scheduler index, mapped to an entry through
// entryOf_.
void GetRun::OnEvent(const RunEvent& event) {
    if (event.kind == RunEvent::Kind::VideoEnded)
        ReportEnd(
            entries_[static_cast<std::size_t>(entryOf_[static_cast<std::size_t>(event.video)])],
            scheduler_, line_);
}

}  // namespace flvgrab::cli
