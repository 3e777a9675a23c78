// Process-wide pieces of the desktop program: its options, the worker threads of the windows,
// opening files and addresses with the default action, and message boxes.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class QWebEnginePage;

#include "engine/Scheduler.h"
#include "settings/Settings.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace flvgrab::app {

struct AppOptions {
    std::vector<std::string> connectTo;  // curl's HOST:PORT:TO_HOST:TO_PORT
    std::string serviceHost;             // empty: from the settings file
    std::string serviceToken;            // empty: from the settings file
    std::optional<std::string> proxy;    // absent: from the settings file; empty: direct
};

// Reads flvgrab's own options and leaves Qt's alone. Returns false when the program should end
// at once (help printed, or a usage error such as a malformed --proxy); exitCode says with what.
// A proxy's password is overwritten in argv once read.
bool ParseOptions(int argc, char** argv, AppOptions& options, int& exitCode);

// Applies the options: the connect-to list for every curl handle, the same routing for the
// browser engine (host resolver rules), the service settings, and the proxy (the option over
// the settings file) for every curl handle and, as far as it can take it, the browser engine.
void ApplyOptions(const AppOptions& options);

// Why the proxy of the last ApplyOptions could not be used (a malformed value in the settings
// file); empty when it could. The program then says so and starts no request.
std::string ProxyProblem();

// False while the program's proxy is one the browser engine cannot go through (https, socks4,
// socks4a, or socks5 with a password): the browser views then load nothing from the network
// rather than go around the proxy.
bool BrowserCanUseProxy();

// Prepares a browser page for the program's proxy: answers the proxy's request for credentials
// with the user and password of an HTTP proxy, and blocks the page's network requests when the
// engine cannot go through the proxy.
void PrepareBrowserPage(QWebEnginePage* page);

// The browser engine's counterpart of a connect-to list: "MAP host[:port] to_host[:to_port]"
// rules, comma-separated. Entries without a target host are left out.
std::string HostResolverRules(const std::vector<std::string>& connectTo);

// The parsing service's settings in force: the settings file, then the command line.
ServiceSettings CurrentServiceSettings();

// Opens a file or address with the desktop's default action. Tests replace the handler so that
// nothing is launched.
void OpenWithDefaultAction(const QUrl& url);
void SetDefaultActionHandler(std::function<void(const QUrl&)> handler);

// A message box owned by no window, application-modal, caption "信息：", shown without blocking
// the caller. `closed` runs once the user has dismissed it.
QMessageBox* ShowMessage(QMessageBox::Icon icon, const QString& text,
                         std::function<void()> closed = {});
// The same box, not yet shown: for a message that adds to it (an informative text, a button)
// before it is shown, since a box sizes itself to what it holds when it is shown.
QMessageBox* MakeMessage(QMessageBox::Icon icon, const QString& text,
                         std::function<void()> closed = {});

// A yes-or-no question of a window, caption "信息：", its text plain (it may hold names from the
// web), "否" the default; the caller runs it with exec().
QMessageBox* MakeQuestion(const QString& text, const QString& objectName, QWidget* parent);

// Qt's own texts (standard buttons, the file dialogs, the browser view's menus) in Simplified
// Chinese, whatever the user's locale: every other text of the program is Chinese. Read from
// Qt's translations folder (Debian: qt6-translations-l10n); false when they are not there.
bool LoadStandardTranslations();

// The lines a download window's closing message adds about the joined file's format: the
// settings file's [output] format that did not read (the join was FLV), and the engine's note
// of an MP4 join that fell back to FLV. Empty when there is nothing to say.
QString JoinFormatNote(const std::string& joinNote, const std::string& formatProblem = {});

// Worker threads of the windows. A worker never touches a widget: it posts its results with
// PostToWindow, which drops them when the window has closed. The threads are joined at exit.
void StartWorker(std::function<void()> work);
void JoinWorkers();

// Runs `apply` on the user-interface thread if `window` still exists then. Callable from any
// thread; the QPointer must have been made on the user-interface thread.
void PostToWindow(const QPointer<QObject>& window, std::function<void()> apply);

// Runs `apply` on the user-interface thread. Callable from any thread.
void PostToUi(std::function<void()> apply);

// Waits `milliseconds` while processing window events, as the download and merge sequences
// pause.
void PauseProcessingEvents(int milliseconds);

// How the download windows run their files: one at a time, through StartDownload (which the
// program-wide progress follows), with the [network] settings of the settings file; the
// windows join themselves.
ScheduleSettings DesktopSchedule();

// Shows "下载失败！" (error icon) for every download that fails, whatever thread reports it.
// Installed at start; RemoveDownloadFailureMessage undoes it at exit.
void InstallDownloadFailureMessage();
void RemoveDownloadFailureMessage();

}  // namespace flvgrab::app
