/*
 * Installs Qt's own Simplified Chinese catalogs from Qt's translations folder, each through a
 * translator owned by the application object, and reports whether the base catalog loaded.
 */
#include "app/StandardTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace flvgrab::app {

bool LoadStandardTranslations() {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) return false;
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    bool base = false;
    // A catalog that fails to load is deleted and skipped. Only qtbase decides the result, so a
    // missing qtwebengine catalog still gives true.
    for (const char* catalog : {"qtbase", "qtwebengine"}) {
        auto* translator = new QTranslator(application);
        if (!translator->load(chinese, QLatin1String(catalog), QStringLiteral("_"), folder)) {
            delete translator;
            continue;
        }
        QCoreApplication::installTranslator(translator);
        base = base || QLatin1String(catalog) == QLatin1String("qtbase");
    }
    return base;
}

}  // namespace flvgrab::app
