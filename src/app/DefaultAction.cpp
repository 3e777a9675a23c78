/*
 * Routes every open-with-default-action request through a replaceable handler and falls back to
 * QDesktopServices when none is set; setting an empty function restores that fallback.
 */
#include "app/DefaultAction.h"

#include <QDesktopServices>

namespace flvgrab::app {

namespace {

std::function<void(const QUrl&)>& DefaultActionHandler() {
    static std::function<void(const QUrl&)> handler;
    return handler;
}

}  // namespace

void OpenWithDefaultAction(const QUrl& url) {
    if (DefaultActionHandler()) {
        DefaultActionHandler()(url);
        return;
    }
    QDesktopServices::openUrl(url);
}

void SetDefaultActionHandler(std::function<void(const QUrl&)> handler) {
    DefaultActionHandler() = std::move(handler);
}

}  // namespace flvgrab::app
