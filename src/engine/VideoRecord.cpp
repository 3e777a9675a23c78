/*
 * Keeps a video's record as a text file: a fixed first line, "key\tvalue" lines for page, quality,
 * joined and each address, then "end". FormatVideoRecord and ParseVideoRecord are inverses, with
 * Escape and Unescape keeping each value on one line. WriteVideoRecord writes to a ".new" sibling,
 * syncs it and renames it over the record; ReadVideoRecord refuses odd or oversized files before
 * parsing.
 */
#include "engine/VideoRecord.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

namespace flvgrab {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFirstLine = "flvgrab video record 1";
// Far more than any real record; a larger file is not one of ours.
constexpr std::uintmax_t kMostRecordBytes = 1 << 20;

// Values keep to one line: '%', tab, CR and LF are written as %25, %09, %0D, %0A.
std::string Escape(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '%' || c == '\t' || c == '\r' || c == '\n') {
            char code[4];
            // "%%%02X" gives two uppercase hex digits, so '\n' becomes "%0A"; the three characters
            // and the terminating NUL fit code[4].
            std::snprintf(code, sizeof code, "%%%02X", static_cast<unsigned char>(c));
            out += code;
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::string> Unescape(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        // A '%' needs two characters after it; in "ab%2" the code would run past the end, so the
        // value does not read.
        if (i + 2 >= value.size()) return std::nullopt;
        const std::string_view code = value.substr(i + 1, 2);
        if (code == "25") {
            out += '%';
        } else if (code == "09") {
            out += '\t';
        } else if (code == "0D") {
            out += '\r';
        } else if (code == "0A") {
            out += '\n';
        } else {
            // Only the four codes Escape writes are accepted, uppercase as written; "%0a" or "%41"
            // makes the whole record unreadable.
            return std::nullopt;
        }
        i += 2;
    }
    return out;
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        // An interrupted write is retried, and a short write advances past the bytes taken. A zero
        // return counts as failure, so the loop cannot spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

bool SameVideo(const VideoIdentity& a, const VideoIdentity& b) {
    if (!a.page.empty() && !b.page.empty()) {
        return a.page == b.page && a.quality == b.quality &&
               a.addresses.size() == b.addresses.size();
    }
    // When either page is unknown, every address must match in order.
    return a.addresses == b.addresses;
}

std::string FormatVideoRecord(const VideoRecord& record) {
    std::string text(kFirstLine);
    text += "\npage\t" + Escape(record.identity.page);
    text += "\nquality\t" + Escape(record.identity.quality);
    text += std::string("\njoined\t") + (record.joined ? "1" : "0");
    for (const std::string& address : record.identity.addresses)
        text += "\nfile\t" + Escape(address);
    // Every line, "end" included, ends in LF; ParseVideoRecord relies on that to tell a complete
    // record from a cut one.
    text += "\nend\n";
    return text;
}

std::optional<VideoRecord> ParseVideoRecord(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt;  // cut short
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    // First line, page, quality, joined, the files, and "end" as the last line.
    if (lines.size() < 5 || lines.front() != kFirstLine || lines.back() != "end")
        return std::nullopt;
    VideoRecord record;
    auto value = [&](std::size_t i, std::string_view key) -> std::optional<std::string> {
        const std::string_view line = lines[i];
        // The key must be followed by a tab, so a bare "page" fails, while "page\t" alone reads as
        // an empty value.
        if (line.size() <= key.size() || line.substr(0, key.size()) != key ||
            line[key.size()] != '\t')
            return std::nullopt;
        return Unescape(line.substr(key.size() + 1));
    };
    std::optional<std::string> page = value(1, "page");
    std::optional<std::string> quality = value(2, "quality");
    std::optional<std::string> joined = value(3, "joined");
    if (!page || !quality || !joined || (*joined != "0" && *joined != "1")) return std::nullopt;
    record.identity.page = *page;
    record.identity.quality = *quality;
    record.joined = *joined == "1";
    // Every line between "joined" and the final "end" must be a "file" line; with exactly five
    // lines the record has no addresses.
    for (std::size_t i = 4; i + 1 < lines.size(); ++i) {
        std::optional<std::string> address = value(i, "file");
        if (!address) return std::nullopt;
        record.identity.addresses.push_back(std::move(*address));
    }
    return record;
}

bool WriteVideoRecord(const fs::path& file, const VideoRecord& record) {
    fs::path fresh = file;
    fresh += ".new";
    // O_TRUNC empties any ".new" left behind by a run killed mid-write.
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // fsync before the rename gets the new bytes written out before they can replace the old
    // record.
    bool ok = WriteAll(fd, FormatVideoRecord(record)) && ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    std::error_code error;
    if (ok) fs::rename(fresh, file, error);
    if (!ok || error) {
        // On any failure the partial ".new" copy is removed, and the old record, never opened,
        // stays as it was.
        fs::remove(fresh, error);
        return false;
    }
    return true;
}

std::optional<VideoRecord> ReadVideoRecord(const fs::path& file) {
    std::error_code error;
    // file_size gives (uintmax_t)-1 on error, which also exceeds the 1 MiB limit, so an unreadable
    // size counts as no record.
    if (!fs::is_regular_file(file, error) || fs::file_size(file, error) > kMostRecordBytes)
        return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ParseVideoRecord(text);
}

}  // namespace flvgrab
