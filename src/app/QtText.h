// The windows' text conversions between Qt and the core: code page 936 Text, and native paths
// (UTF-8 on Linux), to and from QString.
#pragma once

#include "text/Text.h"

#include <QString>

#include <filesystem>

namespace flvgrab::app {

inline QString ToQString(const Text& text) {
    return QString::fromStdString(AnsiToUtf8(text));
}

inline Text ToText(const QString& text) {
    return Utf8ToAnsi(text.toStdString());
}

inline QString PathText(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

inline std::filesystem::path NativePath(const QString& text) {
    return std::filesystem::path(text.toStdString());
}

}  // namespace flvgrab::app
