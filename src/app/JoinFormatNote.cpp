#include "app/JoinFormatNote.h"

#include <QStringList>

namespace flvgrab::app {

QString JoinFormatNote(const std::string& joinNote, const std::string& formatProblem,
                       const std::filesystem::path& joined) {
    QStringList lines;
    if (!formatProblem.empty())
        lines << QString::fromUtf8("设置有误，按FLV合并：") + QString::fromStdString(formatProblem);
    if (!joinNote.empty()) {
        // The note explains a file in another format than asked: which one, by its name.
        const bool mp4 = joined.extension() == ".mp4";
        lines << QString::fromUtf8(mp4 ? "未能合并为FLV，已合并为MP4："
                                       : "未能合并为MP4，已合并为FLV：") +
                     QString::fromStdString(joinNote);
    }
    return lines.join(QLatin1Char('\n'));
}

}  // namespace flvgrab::app
