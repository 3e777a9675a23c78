/*
 * Keeps one SkinLibrary in a function-local static. Its hooks set the application's style sheet
 * from the compiled-in resource or clear it. Creating is idempotent, attaching creates on demand,
 * and releasing detaches and then destroys.
 */
#include "app/Skin.h"

#include "skin/SkinLibrary.h"

#include <QApplication>
#include <QFile>

#include <memory>

namespace flvgrab::app {

namespace {

std::unique_ptr<SkinLibrary>& Library() {
    static std::unique_ptr<SkinLibrary> library;
    return library;
}

std::string StyleSheet() {
    QFile sheet(QStringLiteral(":/skin/flvgrab.qss"));
    // An unreadable resource gives the library an empty sheet.
    if (!sheet.open(QIODevice::ReadOnly)) return {};
    return sheet.readAll().toStdString();
}

}  // namespace

void CreateSkinLibrary() {
    if (Library()) return;
    SkinLibrary::Hooks hooks;
    hooks.apply = [](std::string_view style) {
        // Without an application object the hooks do nothing.
        if (qApp != nullptr) {
            qApp->setStyleSheet(
                QString::fromUtf8(style.data(), static_cast<qsizetype>(style.size())));
        }
    };
    hooks.remove = [] {
        if (qApp != nullptr) qApp->setStyleSheet(QString());
    };
    Library() = std::make_unique<SkinLibrary>(StyleSheet(), std::move(hooks));
}

void AttachSkin() {
    CreateSkinLibrary();
    Library()->Attach();
}

void ReleaseSkinLibrary() {
    // Does nothing when the library was never created or has already been released.
    if (!Library()) return;
    Library()->Detach();
    Library().reset();
}

}  // namespace flvgrab::app
