// What a download window's closing message adds about the joined file's format.
#pragma once

#include <QString>

#include <filesystem>
#include <string>

namespace flvgrab::app {

// The lines a download window's closing message adds about the joined file's format: the
// settings file's [output] format that did not read (the join was FLV), and the engine's note
// on the joined file `joined`: an MP4 join that fell back to FLV, or a stream asked for as FLV
// that FLV cannot carry, joined into MP4. Empty when there is nothing to say.
QString JoinFormatNote(const std::string& joinNote, const std::string& formatProblem = {},
                       const std::filesystem::path& joined = {});

}  // namespace flvgrab::app
