// Helpers of the desktop program's Qt Test suites: a private home with XDG folders, sitesim
// started on an ephemeral loopback port, and finding windows and message boxes by name.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMessageBox>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace flvgrab::app {
class MainWindow;
class OneKeyDownloadWindow;
}  // namespace flvgrab::app

namespace flvgrab::apptest {

// HOME, XDG_CONFIG_HOME, XDG_DATA_HOME point into a fresh temporary folder whose user-dirs file
// names "$HOME/桌面" as the desktop; the current directory moves there too. All undone at the end.
class IsolatedHome {
  public:
    IsolatedHome();
    ~IsolatedHome();
    std::filesystem::path Home() const;
    std::filesystem::path Desktop() const;  // as the user-dirs file names it
    // Writes the program's settings file (flvgrab.ini of this home's config folder); false
    // when it could not.
    bool WriteSettings(const QByteArray& ini) const;

  private:
    QTemporaryDir dir_;
    std::vector<std::pair<QByteArray, QByteArray>> saved_;
    QString previousDirectory_;
};

// sitesim on 127.0.0.1 with the default fixtures or a given manifest; routing for the program's
// requests (curl) is set while it runs.
class Sitesim {
  public:
    explicit Sitesim(const QString& manifest = {});
    ~Sitesim();
    bool Running() const { return port_ > 0; }
    int Port() const { return port_; }
    QString ConnectTo() const;  // "::127.0.0.1:PORT"
    // The stderr of a sitesim that did not start, for the failure message.
    QString Problem() const { return problem_; }
    // The Range header of every request so far for a path ("/f/NAME"), in arrival order; an
    // empty text for a request without one.
    QStringList RangesFor(const QString& path) const;
    // Every request so far, as sitesim logged it on arrival (method, target, path, host,
    // range, headers as [name, value] pairs ...).
    QList<QJsonObject> Requests() const;

  private:
    QTemporaryDir logDir_;
    QProcess process_;
    std::vector<std::string> previousRouting_;
    int port_ = -1;
    QString problem_;
};

// The default fixtures' manifest.
QString DefaultManifest();
// Writes a manifest next to the default one's media (so its relative paths still work).
QString WriteManifest(const QString& name, const QByteArray& json);

// Visible top-level widgets with this object name, newest last.
QList<QWidget*> TopLevels(const QString& objectName);
template <typename T>
T* LastTopLevel(const QString& objectName) {
    QList<QWidget*> found = TopLevels(objectName);
    return found.isEmpty() ? nullptr : qobject_cast<T*>(found.last());
}
// Visible message boxes.
QList<QMessageBox*> MessageBoxes();
// Waits (processing events) until a visible message box shows this text; nullptr on time-out.
QMessageBox* WaitForMessage(const QString& text, int timeoutMs);
void CloseAllMessageBoxes();

// Answers the next modal message box that has `button` (a question or dialog running its own
// event loop) by clicking it, and keeps its text. Made before the call that shows the box.
class ModalAnswer : public QObject {
  public:
    explicit ModalAnswer(QMessageBox::StandardButton button);
    QString Text() const { return text_; }
    bool Answered() const { return answered_; }

  private:
    QMessageBox::StandardButton button_;
    QTimer timer_;
    QString text_;
    bool answered_ = false;
};

// Types `address` into the main window and presses "分析"; waits until the newest one-key window
// holds `rows` rows and the resolution's worker has ended. nullptr on time-out.
app::OneKeyDownloadWindow* AnalyzeIntoOneKeyWindow(app::MainWindow& main, const QString& address,
                                                   int rows, int timeoutMs);

// Records what would have been opened with the default action instead of launching anything.
class OpenedUrls {
  public:
    OpenedUrls();
    ~OpenedUrls();
    const QList<QUrl>& urls() const;
};

QByteArray ReadFile(const std::filesystem::path& file);
QString FromNative(const std::filesystem::path& path);
// The names of the files in a folder, sorted.
QStringList FilesIn(const std::filesystem::path& folder);
// flvmeta's own verdict on a file: empty when it exits 0 reporting no error, else what it said.
QString FlvmetaCheck(const std::filesystem::path& file);
// What ffprobe reads of a media file: its format name ("flv", "mov,mp4,m4a,3gp,3g2,mj2" ...;
// empty when it cannot read it) and its packets, all streams together and by codec type
// ("video", "audio").
struct MediaProbe {
    QString format;
    int packets = 0;
    QMap<QString, int> packetsByType;
};
MediaProbe ProbeMedia(const std::filesystem::path& file);
// ffmpeg's own copy (-c copy, nothing decoded) of a local HLS playlist into `output`; false
// with ffmpeg's complaint in `problem` when it fails.
bool FfmpegCopy(const std::filesystem::path& playlist, const std::filesystem::path& output,
                QString& problem);
// The default fixtures' HLS streams ("FIXTURES/hls").
std::filesystem::path HlsFixtures();

}  // namespace flvgrab::apptest
