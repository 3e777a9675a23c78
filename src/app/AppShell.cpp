#include "app/AppShell.h"

#include "engine/ProgramProgress.h"
#include "net/CurlSetup.h"
#include "ui/Layout.h"

#include <CLI/CLI.hpp>
#include <QCoreApplication>
#include <QDesktopServices>

#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

namespace flvgrab::app {

namespace {

AppOptions& Options() {
    static AppOptions options;
    return options;
}

std::function<void(const QUrl&)>& DefaultActionHandler() {
    static std::function<void(const QUrl&)> handler;
    return handler;
}

struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
};

struct WorkerList {
    std::mutex lock;
    std::vector<Worker> threads;
};

WorkerList& Workers() {
    static WorkerList workers;
    return workers;
}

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

bool ParseOptions(int argc, char** argv, AppOptions& options, int& exitCode) {
    CLI::App parser{
        "FlvGrab: resolve video pages, download their segments and join them into one FLV file."};
    parser.allow_extras();  // Qt's own options (-platform, -style ...) pass through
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
        parser.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        exitCode = parser.exit(e);
        return false;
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

void ApplyOptions(const AppOptions& options) {
    Options() = options;
    SetConnectToList(options.connectTo);
    const std::string rules = HostResolverRules(options.connectTo);
    if (!rules.empty()) {
        QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
        if (!flags.isEmpty()) flags += ' ';
        flags += "--host-resolver-rules=\"" + QByteArray::fromStdString(rules) + "\"";
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    }
}

ServiceSettings CurrentServiceSettings() {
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

QMessageBox* ShowMessage(QMessageBox::Icon icon, const QString& text,
                         std::function<void()> closed) {
    auto* box = new QMessageBox(icon, ui::text::kMessageCaption, text, QMessageBox::Ok);
    box->setObjectName(QStringLiteral("MessageBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    if (closed) QObject::connect(box, &QMessageBox::finished, box, [closed] { closed(); });
    box->show();
    return box;
}

void StartWorker(std::function<void()> work) {
    WorkerList& workers = Workers();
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

void JoinWorkers() {
    std::vector<Worker> threads;
    {
        WorkerList& workers = Workers();
        std::lock_guard guard(workers.lock);
        threads.swap(workers.threads);
    }
    for (Worker& worker : threads) worker.thread.join();
}

void PostToUi(std::function<void()> apply) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) return;
    QMetaObject::invokeMethod(application, std::move(apply), Qt::QueuedConnection);
}

void InstallDownloadFailureMessage() {
    SetDownloadFailureNotifier(
        [] { PostToUi([] { ShowMessage(QMessageBox::Critical, ui::text::kDownloadFailed); }); });
}

void RemoveDownloadFailureMessage() {
    SetDownloadFailureNotifier({});
}

void PostToWindow(const QPointer<QObject>& window, std::function<void()> apply) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) return;
    QMetaObject::invokeMethod(
        application,
        [window, apply = std::move(apply)] {
            if (window) apply();
        },
        Qt::QueuedConnection);
}

}  // namespace flvgrab::app
