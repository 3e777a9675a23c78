#include "app/Skin.h"

#include <QApplication>
#include <QFile>

namespace flvgrab::app {

void AttachSkin() {
    QFile sheet(QStringLiteral(":/skin/flvgrab.qss"));
    if (!sheet.open(QIODevice::ReadOnly)) return;
    qApp->setStyleSheet(QString::fromUtf8(sheet.readAll()));
}

void DetachSkin() {
    if (qApp != nullptr) qApp->setStyleSheet(QString());
}

}  // namespace flvgrab::app
