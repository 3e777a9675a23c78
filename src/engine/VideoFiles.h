// Where the files of a video go, named in one place.
//
// Two layouts share the names:
//  - a folder per video (the one-key window and `get`): FOLDER/0.flv, 1.flv ... and the joined
//    file FOLDER/<folder name>.flv, the folder named after the title without spaces;
//  - the batch layout: everything in PROGRAM/down: TITLE0.flv, TITLE1.flv ... and TITLE.flv,
//    with the command file PROGRAM/L.bat of address line L.
// The joined file is NAME.mp4 instead when MP4 is asked for (JoinFormat).
// Beside the files of every video lies its record (VideoRecord.h): NAME.flvgrab-video.
#pragma once

#include "text/Text.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace flvgrab {

// What a video's join writes. The joiner takes the format from the output's ending.
enum class JoinFormat { Flv, Mp4 };

inline constexpr char kSegmentFileExtension[] = ".flv";
inline constexpr char kVideoRecordExtension[] = ".flvgrab-video";
inline constexpr char kBatchFolderName[] = "down";

// PARENT/<caption without spaces>, made a safe name.
std::filesystem::path VideoFolderFor(const std::filesystem::path& parent, const Text& caption);
// Segment k (from 0) in a video's own folder: "k.flv".
std::filesystem::path SegmentFileFor(const std::filesystem::path& folder, int k);
// ".flv" or ".mp4": the only place that says which ending a format's joined file gets.
const char* JoinedFileExtension(JoinFormat format);
// "flv" or "mp4", in any case; nullopt for anything else.
std::optional<JoinFormat> ParseJoinFormat(std::string_view text);
// What a run's joins write: the format asked for, for every video; when none is asked, FLV for
// videos of FLV segments and MP4 for HLS streams, whose pieces are MPEG-TS or MP4 (a stream
// becomes FLV only when FLV is asked for).
struct JoinFormats {
    JoinFormats() = default;
    // Asked for: every video in `asked`.
    JoinFormats(JoinFormat asked) : segments(asked), streams(asked) {}  // NOLINT: implicit
    JoinFormat segments = JoinFormat::Flv;
    JoinFormat streams = JoinFormat::Mp4;
    bool operator==(const JoinFormats&) const = default;
};
// The formats of a run's joins: `option` ("flv" or "mp4", a front end's own choice) when not
// empty, else [output] format of the settings file, else none asked (JoinFormats()). nullopt
// with `problem` (naming the settings file) when the value in use does not read.
std::optional<JoinFormats> ChooseJoinFormat(const std::string& option, std::string& problem);

// The joined file of a video named `namePart`: "<namePart>.flv" (or ".mp4") in `folder`.
std::filesystem::path JoinedFileFor(const std::filesystem::path& folder,
                                    const std::string& namePart,
                                    JoinFormat format = JoinFormat::Flv);
// The record of a video named `namePart`, beside its files.
std::filesystem::path VideoRecordFor(const std::filesystem::path& folder,
                                     const std::string& namePart);

// The folder "down" of the program's folder.
std::filesystem::path BatchDownloadFolder(const std::filesystem::path& programFolder);
// Segment k (from 0) of a batch video: name part, k, ".flv".
std::filesystem::path BatchSegmentFile(const std::filesystem::path& downFolder,
                                       const std::string& namePart, int k);
// The command file of address line L: "L.bat".
std::filesystem::path BatchCommandFile(const std::filesystem::path& folder, int lineNumber);

// The size the parsing service announced for a segment ("size", in bytes), for estimates only;
// -1 when it is not a plain number.
std::int64_t AnnouncedSize(const Text& size);

}  // namespace flvgrab
