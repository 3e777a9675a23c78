// flvgrab-cli fetch [-x N] -o FILE URL: one file through the ranged downloader.
#include "Commands.h"
#include "net/RangedDownloader.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <iostream>
#include <string>

namespace flvgrab::cli {

namespace {

using Clock = std::chrono::steady_clock;

std::string Bytes(std::int64_t n) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(n);
    int unit = 0;
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

std::string Duration(double seconds) {
    if (seconds < 0 || seconds > 360000) return "--:--";
    long s = static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%02ld:%02ld", s / 60, s % 60);
    }
    return text;
}

// Speed over the last few seconds, so the ETA follows the link as it is now.
class SpeedMeter {
  public:
    void Add(Clock::time_point when, std::int64_t bytes) {
        samples_.push_back({when, bytes});
        while (samples_.size() > 2 && when - samples_.front().when > std::chrono::seconds(3))
            samples_.pop_front();
    }
    double BytesPerSecond() const {
        if (samples_.size() < 2) return 0;
        double seconds =
            std::chrono::duration<double>(samples_.back().when - samples_.front().when).count();
        if (seconds <= 0) return 0;
        return static_cast<double>(samples_.back().bytes - samples_.front().bytes) / seconds;
    }

  private:
    struct Sample {
        Clock::time_point when;
        std::int64_t bytes;
    };
    std::deque<Sample> samples_;
};

struct Progress {
    std::atomic<std::int64_t> total{0};
    std::atomic<std::int64_t> downloaded{0};
    std::atomic<int> end{2};  // 2 while running, else the final report's status
};

std::string ProgressLine(std::int64_t total, std::int64_t done, double speed) {
    double percent = total > 0 ? static_cast<double>(done) * 100.0 / static_cast<double>(total) : 0;
    double eta = speed > 0 ? static_cast<double>(total - done) / speed : -1;
    char text[160];
    std::snprintf(text, sizeof text, "%5.1f%%  %s / %s  %s/s  ETA %s", percent, Bytes(done).c_str(),
                  Bytes(total).c_str(), Bytes(static_cast<std::int64_t>(speed)).c_str(),
                  Duration(eta).c_str());
    return text;
}

int Fetch(int connections, const std::string& output, const std::string& address) {
    Progress progress;
    auto handler = [&progress](int status, std::int64_t total, std::int64_t downloaded) {
        if (status == kReportProgress) {
            progress.total = total;
            progress.downloaded = downloaded;
        } else {
            progress.end = status;
        }
    };
    std::string setupFailure;
    DownloadTuning tuning;
    tuning.finishedReportGap = std::chrono::milliseconds(0);  // nothing here polls the percentage
    auto job = BeginRangedDownload(address, output, connections, handler, tuning, &setupFailure);
    if (!job) {
        std::cerr << "flvgrab-cli fetch: " << setupFailure << "\n";
        return kExitFailed;
    }

    const bool terminal = isatty(STDERR_FILENO) == 1;
    // At most ten updates a second on a terminal; a log gets one plain line a second.
    const auto period = terminal ? std::chrono::milliseconds(100) : std::chrono::seconds(1);
    const std::int64_t total = job->TotalLength();
    SpeedMeter meter;
    auto last = Clock::now();
    meter.Add(last, 0);
    std::size_t shown = 0;
    auto show = [&](bool final) {
        auto now = Clock::now();
        std::int64_t done = progress.downloaded.load();
        meter.Add(now, done);
        std::string line = ProgressLine(total, done, meter.BytesPerSecond());
        if (terminal) {
            std::string padded = line;
            if (padded.size() < shown) padded.append(shown - padded.size(), ' ');
            shown = line.size();
            std::cerr << "\r" << padded << (final ? "\n" : "") << std::flush;
        } else {
            std::cerr << line << "\n";
        }
    };
    while (!job->WaitFor(period)) show(false);
    show(true);

    if (progress.end == kReportFinished) {
        std::cerr << "saved " << output << " (" << total << " bytes"
                  << (job->SingleConnection() ? ", over one connection: the server ignores ranges"
                                              : "")
                  << ")\n";
        return kExitOk;
    }
    std::string why = job->FailureReason();
    std::cerr << "flvgrab-cli fetch: download failed: " << (why.empty() ? "unknown error" : why)
              << "\n";
    return kExitFailed;
}

Command MakeFetch(CLI::App& app, CliContext&) {
    struct Options {
        int connections = kStandardConnections;
        std::string output;
        std::string address;
    };
    static Options options;
    CLI::App* sub =
        app.add_subcommand("fetch", "Download one file over parallel byte-range connections");
    sub->add_option("-x,--connections", options.connections, "Most connections at once (default 5)")
        ->check(CLI::Range(1, 16));
    sub->add_option("-o,--output", options.output, "File to write (replaced if it exists)")
        ->required();
    sub->add_option("url", options.address, "http:// address of the file")->required();
    return Command{sub, [] { return Fetch(options.connections, options.output, options.address); }};
}

const bool registered = RegisterCommand(MakeFetch);

}  // namespace

}  // namespace flvgrab::cli
