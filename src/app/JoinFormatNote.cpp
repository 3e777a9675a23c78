#include "app/JoinFormatNote.h"

#include <QStringList>

namespace flvgrab::app {

QString JoinFormatNote(const std::string& joinNote, const std::string& formatProblem) {
    QStringList lines;
    if (!formatProblem.empty())
        lines << QString::fromUtf8("设置有误，按FLV合并：") + QString::fromStdString(formatProblem);
    if (!joinNote.empty())
        lines << QString::fromUtf8("未能合并为MP4，已合并为FLV：") +
                     QString::fromStdString(joinNote);
    return lines.join(QLatin1Char('\n'));
}

}  // namespace flvgrab::app
