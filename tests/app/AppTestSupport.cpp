/*
 * Helpers that the app tests share: a home folder whose environment and working directory are
 * restored afterwards, a fixture folder built on demand, a site simulator process that network
 * routing points at while it lives, and ways to find, wait for and answer windows and message
 * boxes. Fixture paths, manifest writing and the simulator's default manifest all go through
 * FixturesFolder, which runs the fixture maker at most once per process. The remaining functions
 * read files and run flvmeta, ffprobe and ffmpeg over outputs for checks.
 */
#include "AppTestSupport.h"

#include "app/DefaultAction.h"
#include "app/MainWindow.h"
#include "app/OneKeyDownloadWindow.h"
#include "app/WorkerThreads.h"
#include "net/CurlSetup.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTreeWidget>

#include <cstdlib>

// The browser engine inside Qt WebEngine deletes some objects through a base of another size;
// that is its own code, not ours, so the sanitizer is told not to stop there.
extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}
// Each line suppresses leak reports whose stack passes through the named library, so only leaks
// from the program's own code fail a run.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6WebEngineCore\nleak:libfontconfig\nleak:libQt6Gui\nleak:libQt6Core\n"
           "leak:libQt6Widgets\nleak:libdbus\nleak:libglib\nleak:libgobject\n";
}

namespace flvgrab::apptest {

namespace {

QString Env(const char* name) {
    return QString::fromLocal8Bit(qgetenv(name));
}

// Cached in a static after the first call. FLVGRAB_FIXTURES wins when set; otherwise the folder is
// the build directory's fixtures, made by running scripts/make-fixtures from the source directory
// with up to ten minutes' wait. The path is non-empty from then on, so the maker runs at most once
// per process even when it fails; a failure is only logged.
QString FixturesFolder() {
    static QString folder;
    if (!folder.isEmpty()) return folder;
    folder = Env("FLVGRAB_FIXTURES");
    if (!folder.isEmpty()) return folder;
    const QString build = Env("FLVGRAB_BUILD_DIR");
    const QString source = Env("FLVGRAB_SOURCE_DIR");
    folder = build + QStringLiteral("/fixtures");
    // Cheap when the fixtures are up to date; one maker at a time.
    QProcess maker;
    maker.start(QStringLiteral("bash"),
                {source + QStringLiteral("/scripts/make-fixtures"), folder});
    maker.waitForFinished(600000);
    if (maker.exitCode() != 0)
        qWarning("make-fixtures: %s", maker.readAllStandardError().constData());
    return folder;
}

}  // namespace

IsolatedHome::IsolatedHome() {
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        // A null value marks a variable that was unset, which the destructor unsets again rather
        // than setting it to empty.
        saved_.emplace_back(name, qgetenv(name));
    }
    const QString home = dir_.path();
    qputenv("HOME", home.toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home + "/.config").toLocal8Bit());
    qputenv("XDG_DATA_HOME", (home + "/.local/share").toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (home + "/.cache").toLocal8Bit());
    QDir(home).mkpath(QStringLiteral(".config"));
    QFile dirs(home + QStringLiteral("/.config/user-dirs.dirs"));
    // Points the XDG desktop folder at $HOME/桌面, the same folder Desktop() returns, so the desktop
    // location does not depend on the machine running the tests.
    if (dirs.open(QIODevice::WriteOnly)) dirs.write("XDG_DESKTOP_DIR=\"$HOME/桌面\"\n");
    dirs.close();
    previousDirectory_ = QDir::currentPath();
    // The working directory moves into the home too, so relative paths land there; the destructor
    // moves back before restoring the variables.
    QDir::setCurrent(home);
}

IsolatedHome::~IsolatedHome() {
    QDir::setCurrent(previousDirectory_);
    for (const auto& [name, value] : saved_) {
        if (value.isNull()) {
            qunsetenv(name.constData());
        } else {
            qputenv(name.constData(), value);
        }
    }
}

std::filesystem::path IsolatedHome::Home() const {
    return dir_.path().toStdString();
}
std::filesystem::path IsolatedHome::Desktop() const {
    return Home() / "桌面";
}

bool IsolatedHome::WriteSettings(const QByteArray& ini) const {
    const std::filesystem::path folder = Home() / ".config" / "flvgrab";
    std::error_code error;
    // The error_code form keeps a failure from throwing; success is judged only by opening the
    // file and writing every byte.
    std::filesystem::create_directories(folder, error);
    QFile file(FromNative(folder / "flvgrab.ini"));
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(ini) == ini.size();
}

QString DefaultManifest() {
    return FixturesFolder() + QStringLiteral("/manifest.json");
}

QString WriteManifest(const QString& name, const QByteArray& json) {
    const QString path = FixturesFolder() + QStringLiteral("/") + name;
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) file.write(json);
    return path;
}

Sitesim::Sitesim(const QString& manifest) {
    const QString program = Env("FLVGRAB_SITESIM");
    process_.setProgram(program);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // An empty manifest argument means the default fixtures manifest; the simulator logs every
    // request as one JSON line in the temporary log folder, which RangesFor and Requests read.
    process_.setArguments(
        {QStringLiteral("--manifest"), manifest.isEmpty() ? DefaultManifest() : manifest,
         QStringLiteral("--log"), logDir_.filePath(QStringLiteral("requests.jsonl"))});
    process_.start();
    if (!process_.waitForStarted(10000)) {
        problem_ = QStringLiteral("cannot start ") + program;
        return;
    }
    // The first line says where it listens, once it accepts connections.
    QByteArray line;
    // Reads until a full line arrives, waiting up to 30 seconds for each chunk; if the simulator
    // goes quiet the loop ends with what it has and the match below decides.
    while (!line.contains('\n')) {
        if (!process_.waitForReadyRead(30000)) break;
        line += process_.readAllStandardOutput();
    }
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("listening 127\\.0\\.0\\.1:(\\d+)"))
            .match(QString::fromUtf8(line));
    if (!match.hasMatch()) {
        problem_ = QString::fromUtf8(line + process_.readAllStandardError());
        return;
    }
    // Only here does port_ become positive, which tells the destructor that routing was changed
    // and must be put back.
    port_ = match.captured(1).toInt();
    previousRouting_ = ConnectToList();
    SetConnectToList({ConnectTo().toStdString()});
}

Sitesim::~Sitesim() {
    if (port_ > 0) SetConnectToList(previousRouting_);
    if (process_.state() != QProcess::NotRunning) {
        process_.terminate();
        if (!process_.waitForFinished(10000)) process_.kill();
        process_.waitForFinished(5000);
    }
}

// Returns the range field of every logged request for this path, in log order; a request without
// one adds an empty string, and the blank line after the last newline parses to an empty object
// that matches no non-empty path.
QStringList Sitesim::RangesFor(const QString& path) const {
    QFile log(logDir_.filePath(QStringLiteral("requests.jsonl")));
    QStringList ranges;
    if (!log.open(QIODevice::ReadOnly)) return ranges;
    for (const QByteArray& line : log.readAll().split('\n')) {
        const QJsonObject request = QJsonDocument::fromJson(line).object();
        if (request.value(QStringLiteral("path")).toString() == path)
            ranges << request.value(QStringLiteral("range")).toString();
    }
    return ranges;
}

QList<QJsonObject> Sitesim::Requests() const {
    QList<QJsonObject> requests;
    QFile log(logDir_.filePath(QStringLiteral("requests.jsonl")));
    if (!log.open(QIODevice::ReadOnly)) return requests;
    for (const QByteArray& line : log.readAll().split('\n')) {
        const QJsonDocument entry = QJsonDocument::fromJson(line);
        // Lines that are not JSON objects, such as the trailing empty one, are dropped.
        if (entry.isObject()) requests.append(entry.object());
    }
    return requests;
}

QString Sitesim::ConnectTo() const {
    return QStringLiteral("::127.0.0.1:%1").arg(port_);
}

QList<QWidget*> TopLevels(const QString& objectName) {
    QList<QWidget*> found;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == objectName && widget->isVisible()) found.append(widget);
    }
    return found;
}

QList<QMessageBox*> MessageBoxes() {
    QList<QMessageBox*> boxes;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) {
            boxes.append(box);
        }
    }
    return boxes;
}

// Polls while processing events until a visible box shows exactly this text; if several do, the
// last one in the top-level list is returned. Returns nullptr when the timeout passes first.
QMessageBox* WaitForMessage(const QString& text, int timeoutMs) {
    QMessageBox* found = nullptr;
    const bool shown = QTest::qWaitFor(
        [&] {
            for (QMessageBox* box : MessageBoxes()) {
                if (box->text() == text) found = box;
            }
            return found != nullptr;
        },
        timeoutMs);
    return shown ? found : nullptr;
}

ModalAnswer::ModalAnswer(QMessageBox::StandardButton button) : button_(button) {
    timer_.setInterval(10);
    // Every 10 ms, looks at the active modal widget; anything other than a message box with the
    // wanted button is ignored and the next tick tries again.
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || box->button(button_) == nullptr) return;
        text_ = box->text();
        answered_ = true;
        // Stopped before the click so that a box the click brings up next is not answered too:
        // each ModalAnswer answers one box.
        timer_.stop();
        box->button(button_)->click();
    });
    timer_.start();
}

app::OneKeyDownloadWindow* AnalyzeIntoOneKeyWindow(app::MainWindow& main, const QString& address,
                                                   int rows, int timeoutMs) {
    main.findChild<QLineEdit*>(QStringLiteral("编辑框1"))->setText(address);
    QTest::mouseClick(main.findChild<QPushButton*>(QStringLiteral("按钮1")), Qt::LeftButton);
    app::OneKeyDownloadWindow* window = nullptr;
    const bool filled = QTest::qWaitFor(
        [&] {
            window =
                LastTopLevel<app::OneKeyDownloadWindow>(QStringLiteral("OneKeyDownloadWindow"));
            return window != nullptr &&
                   window->findChild<QTreeWidget*>(QStringLiteral("超级列表框1"))
                           ->topLevelItemCount() == rows;
        },
        timeoutMs);
    // Runs even when the wait timed out: app::JoinWorkers is called and pending events are
    // delivered before the window, or nullptr, is returned.
    app::JoinWorkers();
    QCoreApplication::processEvents();
    return filled ? window : nullptr;
}

void CloseAllMessageBoxes() {
    // Closing one box may bring up the next (a warning, then the closing message).
    for (int round = 0; round < 5 && !MessageBoxes().isEmpty(); ++round) {
        for (QMessageBox* box : MessageBoxes()) box->close();
        QCoreApplication::processEvents();
    }
}

namespace {
QList<QUrl>& Recorded() {
    static QList<QUrl> urls;
    return urls;
}
}  // namespace

OpenedUrls::OpenedUrls() {
    Recorded().clear();
    // Clears the shared list first, then routes every default action into it instead of letting it
    // run; all OpenedUrls objects alive at once see the same list, and the destructor installs an
    // empty handler.
    app::SetDefaultActionHandler([](const QUrl& url) { Recorded().append(url); });
}

OpenedUrls::~OpenedUrls() {
    app::SetDefaultActionHandler({});
}

const QList<QUrl>& OpenedUrls::urls() const {
    return Recorded();
}

QByteArray ReadFile(const std::filesystem::path& file) {
    QFile in(FromNative(file));
    if (!in.open(QIODevice::ReadOnly)) return {};
    return in.readAll();
}

QString FromNative(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

QStringList FilesIn(const std::filesystem::path& folder) {
    QStringList names;
    std::error_code error;
    // The error_code form makes a missing folder give an empty list; names are file names only,
    // sorted so tests can compare them with fixed lists.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        names << QString::fromStdString(entry.path().filename().string());
    }
    names.sort();
    return names;
}

QString FlvmetaCheck(const std::filesystem::path& file) {
    QProcess flvmeta;
    flvmeta.start(QStringLiteral("flvmeta"), {QStringLiteral("--check"), FromNative(file)});
    // An empty result means the check passed, with exit code 0 and a report containing 0 error(s);
    // otherwise the combined output is returned as the problem.
    if (!flvmeta.waitForFinished(60000)) return QStringLiteral("flvmeta did not finish");
    const QString out =
        QString::fromUtf8(flvmeta.readAllStandardOutput() + flvmeta.readAllStandardError());
    if (flvmeta.exitCode() != 0 || !out.contains(QStringLiteral("0 error(s)"))) return out;
    return {};
}

MediaProbe ProbeMedia(const std::filesystem::path& file) {
    QProcess probe;
    probe.start(
        QStringLiteral("ffprobe"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_packets"),
         QStringLiteral("-show_entries"),
         QStringLiteral("format=format_name:stream=codec_type,nb_read_packets"),
         QStringLiteral("-of"), QStringLiteral("default=noprint_wrappers=1"), FromNative(file)});
    MediaProbe result;
    // A tool that cannot run or exits with an error leaves the result at its defaults.
    if (!probe.waitForFinished(60000) || probe.exitCode() != 0) return result;
    QString type;  // each stream's codec type comes before its count
    for (const QByteArray& line : probe.readAllStandardOutput().split('\n')) {
        const QByteArray value = line.mid(line.indexOf('=') + 1).trimmed();
        if (line.startsWith("format_name=")) result.format = QString::fromUtf8(value);
        if (line.startsWith("codec_type=")) type = QString::fromUtf8(value);
        // Each stream's count goes to the running total and to its type: a video stream of 120
        // packets and an audio stream of 200 give packets 320, with 120 under video and 200 under
        // audio.
        if (line.startsWith("nb_read_packets=")) {
            result.packets += value.toInt();
            result.packetsByType[type] += value.toInt();
        }
    }
    return result;
}

bool FfmpegCopy(const std::filesystem::path& playlist, const std::filesystem::path& output,
                QString& problem) {
    QProcess ffmpeg;
    // Copies streams without re-encoding; -allowed_extensions ALL lets the HLS reader open segment
    // files of any extension, -y overwrites the output and -nostdin keeps ffmpeg from reading
    // input.
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                  QStringLiteral("-y"), QStringLiteral("-allowed_extensions"),
                  QStringLiteral("ALL"), QStringLiteral("-i"), FromNative(playlist),
                  QStringLiteral("-c"), QStringLiteral("copy"), FromNative(output)});
    const bool ended = ffmpeg.waitForFinished(60000);
    // Filled from standard error whether or not the copy succeeds; success needs a finish within
    // 60 seconds, a normal exit and code 0.
    problem = QString::fromLocal8Bit(ffmpeg.readAllStandardError());
    return ended && ffmpeg.exitStatus() == QProcess::NormalExit && ffmpeg.exitCode() == 0;
}

std::filesystem::path HlsFixtures() {
    return std::filesystem::path(FixturesFolder().toStdString()) / "hls";
}

}  // namespace flvgrab::apptest
