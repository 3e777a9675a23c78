// One progress line for a terminal: redrawn in place with "\r" at most ten times a second when
// the stream is a terminal; when it is a pipe or a log file, whole plain lines at a lower rate
// (one a second by default), so logs stay readable. Its texts carry titles and addresses from
// the web: every control character in them is shown escaped (TerminalSafe), so nothing a page
// says can move the cursor or rewrite the terminal.
//
//   ProgressLine line = ProgressLine::ForStderr();
//   SpeedMeter meter;
//   while (...) {
//       meter.Add(SpeedMeter::Clock::now(), done);
//       line.Update("video 1/2  file 1/3  " + TransferText(total, done, meter.BytesPerSecond()));
//   }
//   line.Finish();          // the last state, then a line end on a terminal
//   line.Print("saved x");  // a message of its own; the progress line is redrawn after it
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace flvgrab::cli {

// "0 B", "1023 B", "1.5 KiB", "12.0 MiB" ...
std::string FormatBytes(std::int64_t bytes);
// "00:07", "59:59", "1:00:00"; "--:--" when unknown (negative) or absurdly long.
std::string FormatDuration(double seconds);
// " 42.0%": done of total, one decimal, clamped to 0..100; "  0.0%" when the total is unknown.
std::string FormatPercent(std::int64_t total, std::int64_t done);
// Seconds left at this speed; negative (unknown) when the speed is 0 or the total unknown.
double EstimateSeconds(std::int64_t total, std::int64_t done, double bytesPerSecond);
// " 42.0%  1.2 MiB / 3.0 MiB  512.0 KiB/s  ETA 00:04"
// Without a total (a server that gives no length) once bytes arrive: "1.2 MiB  512.0 KiB/s".
std::string TransferText(std::int64_t total, std::int64_t done, double bytesPerSecond);
// Which of `files` files run: "file 3/6" for one, "files 2,3,5/6" for several; with none
// running, how many are whole: "files 4/6".
std::string FilesText(const std::vector<int>& running, int whole, int files);

// Speed over the last few seconds, so the ETA follows the link as it is now.
class SpeedMeter {
  public:
    using Clock = std::chrono::steady_clock;
    explicit SpeedMeter(std::chrono::milliseconds window = std::chrono::seconds(3))
        : window_(window) {}

    // `bytes` is the running total so far; a total smaller than the last one starts afresh
    // (a new file).
    void Add(Clock::time_point when, std::int64_t bytes);
    void Reset() { samples_.clear(); }
    double BytesPerSecond() const;

  private:
    struct Sample {
        Clock::time_point when;
        std::int64_t bytes;
    };
    std::chrono::milliseconds window_;
    std::deque<Sample> samples_;
};

class ProgressLine {
  public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        bool terminal = false;
        std::chrono::milliseconds terminalPeriod{100};
        std::chrono::milliseconds plainPeriod{1000};
        // Columns of the terminal; the line is cut to fit so "\r" can redraw it. 0: no limit.
        int width = 0;
    };

    ProgressLine(std::ostream& out, Options options);
    // Progress on stderr; a terminal when stderr is one (its width taken from the terminal).
    static ProgressLine ForStderr();

    ProgressLine(ProgressLine&& other) noexcept;
    ProgressLine& operator=(ProgressLine&&) = delete;

    bool Terminal() const { return options_.terminal; }

    // Shows `text` when the period since the last shown line has passed (or always with
    // force). Returns whether it was shown.
    bool Update(const std::string& text, bool force = false);
    bool Update(const std::string& text, Clock::time_point now, bool force = false);
    // Shows the latest text given to Update if it has not been shown, and ends the line on a
    // terminal; the next Update starts a new line.
    void Finish();
    // A message line of its own: on a terminal the progress line is cleared, the message
    // printed, and the progress line drawn again below it.
    void Print(const std::string& message);
    // Takes the progress line away (blanked on a terminal) until the next Update, so a state
    // that is over is neither redrawn under a message nor shown again by Finish.
    void Clear();

  private:
    void Draw(const std::string& text);  // with lock held
    void Erase();                        // with lock held

    std::mutex mutex_;
    std::ostream& out_;
    Options options_;
    std::string latest_;
    bool latestShown_ = true;
    bool lineOpen_ = false;  // a terminal line drawn and not yet ended
    std::size_t drawnWidth_ = 0;
    bool everShown_ = false;
    Clock::time_point lastShown_{};
};

}  // namespace flvgrab::cli
