// How the parts of `get` speak on stderr: a message of its own over the progress line, and
// paths in quotes.
#pragma once

#include "ProgressLine.h"

#include <filesystem>
#include <sstream>
#include <string>

namespace flvgrab::cli {

// A message of its own; the progress state shown before it is over.
inline void Say(ProgressLine& line, const std::string& message) {
    line.Clear();
    line.Print(message);
}

// A path as the messages show it: in double quotes, with quotes and backslashes in it escaped.
inline std::string Quoted(const std::filesystem::path& path) {
    std::ostringstream out;
    out << path;
    return out.str();
}

}  // namespace flvgrab::cli
