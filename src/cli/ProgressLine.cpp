/*
 * Formats transfer figures and keeps one progress line on a stream, redrawn in place on a terminal
 * and written as whole lines elsewhere. SpeedMeter turns timed byte totals into a speed over a
 * sliding window, which TransferText feeds into its percent, size and ETA text. ProgressLine
 * guards all its state with one mutex: Update always stores the latest escaped text but draws it
 * only when forced or when the period has passed, and Finish, Print and Clear then decide whether
 * that stored text is drawn, redrawn or dropped. On a terminal, Draw cuts the text to the width by
 * display columns and pads over a longer earlier line.
 */
#include "ProgressLine.h"

#include "text/TerminalSafe.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>

namespace flvgrab::cli {

// Negative input counts as 0, and the unit stops at TiB. For example, 1536 is divided once to 1.5,
// giving "1.5 KiB", while 1023 stays in bytes with no decimal: "1023 B".
std::string FormatBytes(std::int64_t bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(std::max<std::int64_t>(bytes, 0));
    int unit = 0;
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return text;
}

std::string FormatDuration(double seconds) {
    // The negated test also catches NaN. 359999 seconds is 99:59:59, the longest value shown.
    if (!(seconds >= 0) || seconds > 359999) return "--:--";
    // Rounds to the nearest whole second, so 59.6 becomes 60 and shows as "01:00".
    long s = static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%02ld:%02ld", s / 60, s % 60);
    }
    return text;
}

std::string FormatPercent(std::int64_t total, std::int64_t done) {
    double percent = 0;
    if (total > 0) {
        // For example, done 3 of total 8 gives 37.5.
        percent = static_cast<double>(done) * 100.0 / static_cast<double>(total);
        percent = std::clamp(percent, 0.0, 100.0);
    }
    // One decimal, cut rather than rounded: 99.96 % is not yet 100.0 %.
    percent = static_cast<double>(static_cast<long long>(percent * 10.0)) / 10.0;
    char text[16];
    std::snprintf(text, sizeof text, "%5.1f%%", percent);
    return text;
}

double EstimateSeconds(std::int64_t total, std::int64_t done, double bytesPerSecond) {
    // The -1 returned here makes FormatDuration print "--:--".
    if (total <= 0 || !(bytesPerSecond > 0)) return -1;
    return static_cast<double>(std::max<std::int64_t>(total - done, 0)) / bytesPerSecond;
}

std::string TransferText(std::int64_t total, std::int64_t done, double bytesPerSecond) {
    // A server that gives no length: bytes and speed, no share of a total.
    if (total <= 0 && done > 0)
        return FormatBytes(done) + "  " + FormatBytes(static_cast<std::int64_t>(bytesPerSecond)) +
               "/s";
    return FormatPercent(total, done) + "  " + FormatBytes(done) + " / " + FormatBytes(total) +
           "  " + FormatBytes(static_cast<std::int64_t>(bytesPerSecond)) + "/s  ETA " +
           FormatDuration(EstimateSeconds(total, done, bytesPerSecond));
}

std::string FilesText(const std::vector<int>& running, int whole, int files) {
    // Appended piece by piece: a literal put before a string trips GCC 12's -Wrestrict at -O3.
    std::string text = running.size() == 1 ? "file " : "files ";
    if (running.empty()) text += std::to_string(whole);
    for (std::size_t i = 0; i < running.size(); ++i) {
        if (i > 0) text += ',';
        text += std::to_string(running[i]);
    }
    text += '/';
    text += std::to_string(files);
    return text;
}

void SpeedMeter::Add(Clock::time_point when, std::int64_t bytes) {
    // A total below the last sample means a new file, so the old samples would give a negative
    // speed. They are dropped instead.
    if (!samples_.empty() && bytes < samples_.back().bytes) samples_.clear();
    samples_.push_back({when, bytes});
    while (samples_.size() > 2 && when - samples_.front().when > window_) samples_.pop_front();
}

double SpeedMeter::BytesPerSecond() const {
    // Fewer than two samples, or no time between them, gives 0. EstimateSeconds treats 0 as an
    // unknown speed.
    if (samples_.size() < 2) return 0;
    double seconds =
        std::chrono::duration<double>(samples_.back().when - samples_.front().when).count();
    if (seconds <= 0) return 0;
    return static_cast<double>(samples_.back().bytes - samples_.front().bytes) / seconds;
}

namespace {

// Columns a code point takes on a terminal: 2 for the wide East Asian ranges, else 1.
int Columns(char32_t c) {
    if ((c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
        (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
        (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
        (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD))
        return 2;
    return 1;
}

// The longest prefix of UTF-8 `text` that fits in `width` columns, and its width.
std::pair<std::string, std::size_t> Fit(const std::string& text, int width) {
    std::size_t used = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char lead = static_cast<unsigned char>(text[i]);
        // The sequence length comes from the lead byte. A stray continuation byte, or a sequence
        // cut off by the end of the text, is taken as one byte one column wide.
        std::size_t length = lead < 0x80    ? 1
                             : lead >= 0xF0 ? 4
                             : lead >= 0xE0 ? 3
                             : lead >= 0xC0 ? 2
                                            : 1;
        char32_t c = lead;
        if (length > 1 && i + length <= text.size()) {
            // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three,
            // 0x07 for four.
            c = lead & (0x3F >> (length - 1));
            for (std::size_t k = 1; k < length; ++k)
                c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        } else {
            length = 1;
        }
        int columns = Columns(c);
        // A width of 0 means no limit. A wide character that would overflow is left out whole: at
        // width 5, "ab" plus two wide characters keeps "ab" and the first one, 4 columns.
        if (width > 0 && used + static_cast<std::size_t>(columns) > static_cast<std::size_t>(width))
            break;
        used += static_cast<std::size_t>(columns);
        i += length;
    }
    return {text.substr(0, i), used};
}

}  // namespace

ProgressLine::ProgressLine(std::ostream& out, Options options) : out_(out), options_(options) {}

// Only the stream and options move; std::mutex cannot be moved, so the drawing state starts fresh.
ProgressLine::ProgressLine(ProgressLine&& other) noexcept
    : out_(other.out_), options_(other.options_) {}

ProgressLine ProgressLine::ForStderr() {
    Options options;
    // Only a terminal gets the in-place redraw and a width. Otherwise the width stays 0, which
    // means no cut.
    options.terminal = isatty(STDERR_FILENO) == 1;
    if (options.terminal) {
        winsize size{};
        if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
            options.width = size.ws_col - 1;  // the last column would wrap on some terminals
    }
    return ProgressLine(std::cerr, options);
}

bool ProgressLine::Update(const std::string& text, bool force) {
    return Update(text, Clock::now(), force);
}

bool ProgressLine::Update(const std::string& text, Clock::time_point now, bool force) {
    std::lock_guard lock(mutex_);
    // The text is escaped once, on the way in, so every later Draw, Print redraw and Finish uses
    // the escaped form.
    latest_ = TerminalSafe(text);
    latestShown_ = false;
    auto period = options_.terminal ? options_.terminalPeriod : options_.plainPeriod;
    // The first update is always shown. A later one inside the period is only stored, with
    // latestShown_ false, so that Finish still draws it.
    if (!force && everShown_ && now - lastShown_ < period) return false;
    everShown_ = true;
    lastShown_ = now;
    Draw(latest_);
    latestShown_ = true;
    return true;
}

void ProgressLine::Finish() {
    std::lock_guard lock(mutex_);
    if (!latestShown_) {
        Draw(latest_);
        latestShown_ = true;
    }
    // Only a terminal draw opens a line. Plain output already ended each line, so it gets no extra
    // line end.
    if (lineOpen_) {
        out_ << "\n" << std::flush;
        lineOpen_ = false;
        drawnWidth_ = 0;
    }
}

void ProgressLine::Print(const std::string& message) {
    std::lock_guard lock(mutex_);
    // The progress line is redrawn under the message only if one was open. After Clear or Finish,
    // or on plain output, only the message is written.
    bool redraw = lineOpen_;
    Erase();
    out_ << TerminalSafe(message) << "\n";
    if (redraw) Draw(latest_);
    out_ << std::flush;
}

void ProgressLine::Draw(const std::string& text) {
    if (!options_.terminal) {
        out_ << text << "\n" << std::flush;
        return;
    }
    auto [fitted, width] = Fit(text, options_.width);
    // The carriage return takes the cursor back to column 0, so the new text overwrites the old.
    out_ << "\r" << fitted;
    // Blank out what is left of a longer line drawn before.
    if (width < drawnWidth_) {
        // The spaces blank the tail of the longer old line. A second return and redraw then leave
        // the cursor right after the new text.
        out_ << std::string(drawnWidth_ - width, ' ') << "\r" << fitted;
    }
    out_ << std::flush;
    drawnWidth_ = width;
    lineOpen_ = true;
}

void ProgressLine::Clear() {
    std::lock_guard lock(mutex_);
    Erase();
    out_ << std::flush;
    latest_.clear();
    // The text is marked shown so that Finish will not draw the empty text.
    latestShown_ = true;
}

void ProgressLine::Erase() {
    if (!lineOpen_) return;
    // Overwrites exactly the drawn columns with spaces and returns to column 0, ready for a
    // message.
    out_ << "\r" << std::string(drawnWidth_, ' ') << "\r";
    lineOpen_ = false;
    drawnWidth_ = 0;
}

}  // namespace flvgrab::cli
