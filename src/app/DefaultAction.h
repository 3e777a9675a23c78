// Opening a file or address with the desktop's default action.
#pragma once

#include <QUrl>

#include <functional>

namespace flvgrab::app {

// Opens a file or address with the desktop's default action. Tests replace the handler so that
// nothing is launched.
void OpenWithDefaultAction(const QUrl& url);
void SetDefaultActionHandler(std::function<void(const QUrl&)> handler);

}  // namespace flvgrab::app
