/*
 * Holds the desktop program's process-wide state in function-local statics: the parsed options, a
 * replaceable default-action handler, the list of worker threads and whether the browser engine
 * can use the chosen proxy. ParseOptions fills an AppOptions from the command line. ApplyOptions
 * then stores it, hands the connect-to list and proxy to the curl side, sets Qt's application
 * proxy and appends host resolver rules to the QTWEBENGINE_CHROMIUM_FLAGS environment variable,
 * which the engine reads when it starts. PrepareBrowserPage later reads the proxy state ApplyProxy
 * left, either to block a page's network or to answer its proxy credentials. Workers are started
 * and joined under one mutex, and results reach the user-interface thread through queued calls on
 * the application object.
 */
#include "app/AppShell.h"

#include "engine/ProgramProgress.h"
#include "net/CurlSetup.h"
#include "net/Proxy.h"
#include "ui/Layout.h"

#include <CLI/CLI.hpp>
#include <QAuthenticator>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QLibraryInfo>
#include <QLocale>
#include <QNetworkProxy>
#include <QTranslator>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

namespace flvgrab::app {

namespace {

// A function-local static is made on first use, so every function of this file sees the same
// AppOptions however early it is called; ApplyOptions overwrites it.
AppOptions& Options() {
    static AppOptions options;
    return options;
}

// Stays empty until SetDefaultActionHandler gives one; while it is empty, OpenWithDefaultAction
// goes to the desktop.
std::function<void(const QUrl&)>& DefaultActionHandler() {
    static std::function<void(const QUrl&)> handler;
    return handler;
}

// The lambda sets done after the work returns. The flag is shared so StartWorker can see that a
// thread has ended without joining it.
struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

// StartWorker and JoinWorkers touch threads only while holding lock.
struct WorkerList {
    std::mutex lock;
    std::vector<Worker> threads;
};

WorkerList& Workers() {
    static WorkerList workers;
    return workers;
}

// Left by the last ApplyProxy. usable is false when the proxy could not be chosen or the engine
// cannot go through it; problem holds the text ChooseProgramProxy gave.
struct BrowserProxyState {
    bool usable = true;
    std::string problem;
};

BrowserProxyState& BrowserProxy() {
    static BrowserProxyState state;
    return state;
}

// Lets nothing of a page reach the network: for a proxy the browser engine cannot use.
class NetworkBlocker : public QWebEngineUrlRequestInterceptor {
  public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    // Only network schemes are blocked, so pages from other schemes, such as file or data, still
    // load.
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        const QString scheme = info.requestUrl().scheme();
        if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss")
            info.block(true);
    }
};

// The proxy of every curl handle, and the browser engine's application proxy where the engine
// can go through it: an HTTP proxy (credentials are asked for by the page, PrepareBrowserPage)
// or a SOCKS 5 proxy without credentials, which the engine always lets resolve names.
void ApplyProxy(const std::optional<std::string>& option) {
    BrowserProxyState& state = BrowserProxy();
    // Reset first, so a second call does not keep the problem or the false flag of the first.
    state = {};
    // On a failed choice the curl handles get an empty proxy and the browser is marked unusable,
    // so PrepareBrowserPage blocks every page's network; problem stays for ProxyProblem.
    if (!ChooseProgramProxy(option, LoadNetworkSettings().proxy, SettingsFilePath().string(),
                            state.problem)) {
        SetProgramProxy({});
        state.usable = false;
        return;
    }
    const ProgramProxy proxy = CurrentProgramProxy();
    if (proxy.kind != ProgramProxy::Kind::Given) {
        // The engine's own way, with or without a choice: straight to the site.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        return;
    }
    const ProxyAddress& address = proxy.address;
    // Cast to the quint16 that QNetworkProxy takes.
    const auto port = static_cast<quint16>(address.PortOrDefault());
    const QString host = QString::fromStdString(address.host);
    if (address.scheme == "http") {
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, host, port));
    } else if (address.scheme.starts_with("socks5") && !address.hasUser) {
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, host, port));
    } else {
        // https, socks4, socks4a and SOCKS 5 with a user end here: no application proxy and usable
        // false, so pages are blocked rather than sent around the proxy.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        state.usable = false;
        std::cerr << "flvgrab: the play window's browser view cannot go through the proxy "
                  << proxy.shown << " (it takes http, and socks5 without a password); "
                  << "it loads no page from the network\n";
    }
}

// Splits at every separator and keeps empty pieces, so "a::b" gives three parts and an empty entry
// gives one empty part; HostResolverRules needs the empty pieces to see an omitted HOST or PORT.
std::vector<std::string> Split(const std::string& entry, char separator) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : entry) {
        if (c == separator) {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    return parts;
}

}  // namespace

// Parses a copy made by ProxyArguments rather than argv itself. Passwords in argv are hidden only
// after a successful parse. --version prints and throws CLI::Success, which parser.exit turns into
// exit code 0 with a false return.
bool ParseOptions(int argc, char** argv, AppOptions& options, int& exitCode) {
    CLI::App parser{
        "FlvGrab: resolve video pages, download their segments and join them into one FLV file."};
    parser.allow_extras();  // Qt's own options (-platform, -style ...) pass through
    std::string proxy;
    CLI::Option* proxyOption =
        parser
            .add_option("--proxy", proxy,
                        "Proxy for every request, SCHEME://[USER:PASSWORD@]HOST[:PORT] with "
                        "SCHEME http, https, socks4, socks4a, socks5 or socks5h; \"\" for a "
                        "direct connection (overrides the settings file)")
            ->type_name("URL");
    parser
        .add_option("--connect-to", options.connectTo,
                    "Route requests for HOST:PORT to TO_HOST:TO_PORT (curl syntax, repeatable; "
                    "an empty HOST or PORT matches any)")
        ->type_name("HOST:PORT:TO_HOST:TO_PORT");
    parser.add_option("--service-host", options.serviceHost,
                      "Parsing service host (overrides the settings file)");
    parser.add_option("--service-token", options.serviceToken,
                      "Parsing service access token (overrides the settings file)");
    parser.add_flag_callback(
        "--version",
        [] {
            std::cout << FLVGRAB_PRODUCT_NAME << " " << FLVGRAB_VERSION_TEXT << "\n";
            throw CLI::Success();
        },
        "Print the version and exit");
    try {
        std::vector<std::string> arguments = ProxyArguments(argc, argv);
        std::reverse(arguments.begin(), arguments.end());  // the parser takes them from the back
        parser.parse(arguments);
    } catch (const CLI::ParseError& e) {
        // parser.exit prints the help or the error and returns the exit code: 0 for --help and
        // --version, nonzero for a usage error.
        exitCode = parser.exit(e);
        return false;
    }
    // Read: the process listing need not show the password any longer.
    HideProxyPasswords(argc, argv);
    // count tells a given --proxy "" from an absent option: an empty value still means a direct
    // connection, while no option leaves proxy unset so the settings file decides.
    if (proxyOption->count() > 0) {
        options.proxy = proxy;
        // options.proxy is set before the check, but the false return ends the program with code
        // 1.
        if (const std::string problem = CheckProxyOption(proxy); !problem.empty()) {
            std::cerr << "flvgrab: " << problem << "\n";
            exitCode = 1;
            return false;
        }
    }
    exitCode = 0;
    return true;
}

std::string HostResolverRules(const std::vector<std::string>& connectTo) {
    std::string rules;
    for (const std::string& entry : connectTo) {
        std::vector<std::string> parts = Split(entry, ':');
        if (parts.size() != 4 || parts[2].empty()) continue;
        std::string pattern = parts[0].empty() ? "*" : parts[0];
        if (!parts[1].empty()) pattern += ":" + parts[1];
        std::string target = parts[2];
        if (!parts[3].empty()) target += ":" + parts[3];
        if (!rules.empty()) rules += ",";
        rules += "MAP " + pattern + " " + target;
    }
    return rules;
}

// Options() is stored first so that CurrentServiceSettings sees the overrides. Existing Chromium
// flags are kept and the rules appended after a space, quoted because each MAP rule holds spaces.
void ApplyOptions(const AppOptions& options) {
    Options() = options;
    SetConnectToList(options.connectTo);
    ApplyProxy(options.proxy);
    const std::string rules = HostResolverRules(options.connectTo);
    if (!rules.empty()) {
        QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
        if (!flags.isEmpty()) flags += ' ';
        flags += "--host-resolver-rules=\"" + QByteArray::fromStdString(rules) + "\"";
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    }
}

std::string ProxyProblem() {
    return BrowserProxy().problem;
}

bool BrowserCanUseProxy() {
    return BrowserProxy().usable;
}

// Reads the state the last ApplyOptions left. The blocker is parented to the page, so it goes when
// the page goes.
void PrepareBrowserPage(QWebEnginePage* page) {
    const ProgramProxy proxy = CurrentProgramProxy();
    if (!BrowserCanUseProxy()) {
        page->setUrlRequestInterceptor(new NetworkBlocker(page));
        return;
    }
    // Nothing to do when there is no given proxy or the proxy has no user.
    if (proxy.kind != ProgramProxy::Kind::Given || !proxy.address.hasUser) return;
    // Once a page: credentials the proxy refused are not offered again and again.
    auto answered = std::make_shared<bool>(false);
    QObject::connect(
        page, &QWebEnginePage::proxyAuthenticationRequired, page,
        [proxy, answered](const QUrl&, QAuthenticator* authenticator, const QString& proxyHost) {
            // A request naming any host other than the proxy's gets no credentials either.
            if (*answered || proxyHost != QString::fromStdString(proxy.address.host)) {
                *authenticator = QAuthenticator();  // cancels
                return;
            }
            *answered = true;
            authenticator->setUser(QString::fromStdString(proxy.address.user));
            authenticator->setPassword(QString::fromStdString(proxy.address.password));
        });
}

ServiceSettings CurrentServiceSettings() {
    // Loads the service settings on each call and lays the command-line host and token over them.
    return WithOverrides(LoadServiceSettings(), Options().serviceHost, Options().serviceToken);
}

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

QMessageBox* MakeMessage(QMessageBox::Icon icon, const QString& text,
                         std::function<void()> closed) {
    // The box has no parent and deletes itself on close, so the returned pointer must not be used
    // after the user dismisses it.
    auto* box = new QMessageBox(icon, ui::text::kMessageCaption, text, QMessageBox::Ok);
    box->setObjectName(QStringLiteral("MessageBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    if (closed) QObject::connect(box, &QMessageBox::finished, box, [closed] { closed(); });
    return box;
}

QMessageBox* ShowMessage(QMessageBox::Icon icon, const QString& text,
                         std::function<void()> closed) {
    QMessageBox* box = MakeMessage(icon, text, std::move(closed));
    box->show();
    return box;
}

QMessageBox* MakeQuestion(const QString& text, const QString& objectName, QWidget* parent) {
    auto* question = new QMessageBox(QMessageBox::Question, ui::text::kMessageCaption, text,
                                     QMessageBox::Yes | QMessageBox::No, parent);
    question->setObjectName(objectName);
    question->setTextFormat(Qt::PlainText);
    question->setDefaultButton(QMessageBox::No);
    return question;
}

// Returns true only when the qtbase catalog loaded; a missing qtwebengine catalog alone does not
// make it false. Each loaded translator is owned by the application, and one that fails to load is
// deleted at once.
bool LoadStandardTranslations() {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) return false;
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    bool base = false;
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

// The format problem comes first and the join note second, one per line; the result is empty when
// both are empty.
QString JoinFormatNote(const std::string& joinNote, const std::string& formatProblem) {
    QStringList lines;
    if (!formatProblem.empty())
        lines << QString::fromUtf8("设置有误，按FLV合并：") + QString::fromStdString(formatProblem);
    if (!joinNote.empty())
        lines << QString::fromUtf8("未能合并为MP4，已合并为FLV：") +
                     QString::fromStdString(joinNote);
    return lines.join(QLatin1Char('\n'));
}

void StartWorker(std::function<void()> work) {
    WorkerList& workers = Workers();
    // Ended threads are reaped under the same lock: a set done flag means work has returned, so
    // join waits only for the thread's exit. Threads still running stay for a later StartWorker or
    // JoinWorkers.
    std::lock_guard guard(workers.lock);
    // Threads that have ended are joined here, so they do not pile up over a long session.
    for (auto it = workers.threads.begin(); it != workers.threads.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = workers.threads.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.threads.push_back({std::thread([work = std::move(work), done] {
                                   work();
                                   done->store(true);
                               }),
                               done});
}

// The list is swapped out under the lock and joined outside it, so a finishing worker that calls
// StartWorker does not wait on the mutex. Workers started during this call go to the fresh list
// and are not joined here.
void JoinWorkers() {
    std::vector<Worker> threads;
    {
        WorkerList& workers = Workers();
        std::lock_guard guard(workers.lock);
        threads.swap(workers.threads);
    }
    for (Worker& worker : threads) worker.thread.join();
}

// Without an application object the function is dropped. Otherwise it is queued on the application
// object, which lives on the user-interface thread, and runs when that thread's event loop next
// turns.
void PostToUi(std::function<void()> apply) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) return;
    QMetaObject::invokeMethod(application, std::move(apply), Qt::QueuedConnection);
}

// Each processEvents call handles pending events for at most the time left, and the loop repeats
// until the clock reaches milliseconds; zero or a negative value returns at once.
void PauseProcessingEvents(int milliseconds) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < milliseconds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents,
                                        static_cast<int>(milliseconds - clock.elapsed()));
    }
}

ScheduleSettings DesktopSchedule() {
    ScheduleSettings settings;
    // One job at a time. joinWhenReady false leaves joining to the window.
    settings.jobs = 1;
    settings.connections = kStandardConnections;
    settings.transfer = StandardTransferSettings();
    settings.joinWhenReady = false;
    settings.start = [](std::string address, std::filesystem::path target,
                        TransferSettings transfer, TransferObserver observer) {
        return StartDownload(std::move(address), std::move(target), std::move(transfer),
                             std::move(observer));
    };
    return settings;
}

void InstallDownloadFailureMessage() {
    // The notifier may be called on any thread, so it only posts; the box is made and shown on the
    // user-interface thread.
    SetDownloadFailureNotifier(
        [] { PostToUi([] { ShowMessage(QMessageBox::Critical, ui::text::kDownloadFailed); }); });
}

void RemoveDownloadFailureMessage() {
    SetDownloadFailureNotifier({});
}

void PostToWindow(const QPointer<QObject>& window, std::function<void()> apply) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) return;
    // The QPointer is copied into the queued lambda and tested when the lambda runs, so a window
    // deleted in between gets nothing.
    QMetaObject::invokeMethod(
        application,
        [window, apply = std::move(apply)] {
            if (window) apply();
        },
        Qt::QueuedConnection);
}

}  // namespace flvgrab::app
