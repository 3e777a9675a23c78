// Time from "播放" on a listed video to the first frame the play window shows, against
// sitesim on loopback: once with every answer as fast as it comes, once with 100 ms before
// every answer of the video's segment files (sitesim's latency_ms). The first run of the
// process includes the browser engine's start; the median is taken over the runs after it.
//
//   play_start_bench [--runs N]     (run offscreen, or under xvfb-run)
#include "app/MainWindow.h"
#include "app/PlayWindow.h"
#include "app/WorkerThreads.h"
#include "net/CurlSetup.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

using namespace flvgrab;

namespace {

// The video whose row is played and whose segment files get the latency; list rows are matched by
// this id appearing in column 1, manifest videos by their id field.
const QString kVideo = QStringLiteral("XNzM0MTI2NDM2");
// The channel address typed into the main window to get the listing that holds the video's row.
const QString kChannel = QStringLiteral("http://i.youku.com/u/UMjA0NzE2NjY4");

// Waits, processing events, until done() or the limit; false on time-out.
template <typename Done>
bool WaitFor(Done done, int limitMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limitMs) return false;
        // Each pass handles pending events for at most 5 ms, so done() and the clock are checked
        // again soon after any change that event handling makes.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Runs sitesim as a child process for the object's lifetime; port 0 after construction means no
// listening line was read, which main treats as a failed start.
class Site {
  public:
    explicit Site(const QString& manifest) {
        process_.setProgram(QStringLiteral(FLVGRAB_BENCH_SITESIM));
        process_.setArguments({QStringLiteral("--manifest"), manifest});
        // Only stdout is captured, to read the listening line; sitesim's stderr goes straight to
        // this process's stderr.
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start();
        QByteArray line;
        // Reads until a newline arrives or no output comes for 30 s, so a silent or crashed
        // sitesim leaves the port at 0.
        while (!line.contains('\n') && process_.waitForReadyRead(30000))
            line += process_.readAllStandardOutput();
        const auto match =
            QRegularExpression(QStringLiteral("listening 127\\.0\\.0\\.1:(\\d+)")).match(line);
        if (match.hasMatch()) port_ = match.captured(1).toInt();
    }
    ~Site() {
        // Asks for an orderly exit first and kills only if the process still runs after 10 s, so
        // each setting's sitesim is gone before the next one is started.
        process_.terminate();
        if (!process_.waitForFinished(10000)) process_.kill();
    }
    int Port() const { return port_; }

  private:
    QProcess process_;
    int port_ = 0;
};

// The default manifest, with latency_ms on the played video's segment files.
QString LatencyManifest(int latencyMs) {
    const QString folder = QStringLiteral(FLVGRAB_BENCH_FIXTURES);
    QFile in(folder + QStringLiteral("/manifest.json"));
    // An unreadable fixture manifest gives an empty path, as does a failed write below.
    if (!in.open(QIODevice::ReadOnly)) return {};
    QJsonObject manifest = QJsonDocument::fromJson(in.readAll()).object();
    QJsonObject files = manifest.value(QStringLiteral("files")).toObject();
    for (const QJsonValue& video : manifest.value(QStringLiteral("videos")).toArray()) {
        // Only the played video's entry is changed; every other file keeps its answers
        // unthrottled.
        if (video.toObject().value(QStringLiteral("id")).toString() != kVideo) continue;
        const QJsonObject segments = video.toObject().value(QStringLiteral("segments")).toObject();
        for (const QString& quality : segments.keys()) {
            for (const QJsonValue& name : segments.value(quality).toArray()) {
                QJsonObject file = files.value(name.toString()).toObject();
                // Sets the file's faults to just latency_ms, replacing any faults object it had; a
                // segment name missing from files gets a new entry holding only the faults.
                file.insert(QStringLiteral("faults"), QJsonObject{{"latency_ms", latencyMs}});
                files.insert(name.toString(), file);
            }
        }
    }
    manifest.insert(QStringLiteral("files"), files);
    // The copy is written beside the fixture manifest and overwritten on each start.
    const QString path = folder + QStringLiteral("/bench-play-latency.json");
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return {};
    out.write(QJsonDocument(manifest).toJson());
    return path;
}

// One setting's timings in milliseconds: cold stays -1 unless run 0 succeeded, warm holds the
// successful later runs, and failures counts runs with no first frame in time, or every run when
// the row never appeared.
struct Series {
    double cold = -1;
    std::vector<double> warm;
    int failures = 0;
};

// Lists the channel, then plays its row of the video `runs` times, each in a fresh window.
Series Measure(int port, int runs) {
    // Every connection is pointed at this sitesim's port; the entry leaves host and port empty,
    // which in curl's connect-to form matches any address.
    SetConnectToList({"::127.0.0.1:" + std::to_string(port)});
    Series series;
    app::MainWindow main;
    main.show();
    main.findChild<QLineEdit*>(QStringLiteral("编辑框1"))->setText(kChannel);
    main.findChild<QPushButton*>(QStringLiteral("按钮1"))->click();
    auto* list = main.findChild<QTreeWidget*>(QStringLiteral("超级列表框1"));
    QTreeWidgetItem* row = nullptr;
    // Polls the list for up to 30 s for a row whose column 1 holds the video id; with several, the
    // last one in list order is kept.
    WaitFor(
        [&] {
            for (int i = 0; i < list->topLevelItemCount(); ++i)
                if (list->topLevelItem(i)->text(1).contains(kVideo)) row = list->topLevelItem(i);
            return row != nullptr;
        },
        30000);
    // Without the row nothing can be played, so all runs count as failures.
    if (!row) {
        series.failures = runs;
        return series;
    }
    list->setCurrentItem(row);
    QAction* play = nullptr;
    // Picks the action captioned 播放 from the 菜单1 menu; if several carry that text, the last one
    // wins.
    for (QAction* action : main.findChild<QMenu*>(QStringLiteral("菜单1"))->actions())
        if (action->text() == QStringLiteral("播放")) play = action;

    for (int run = 0; run < runs; ++run) {
        QElapsedTimer clock;
        // The clock starts before the trigger, so creating the play window is inside the timing.
        clock.start();
        play->trigger();
        app::PlayWindow* window = app::CurrentPlayWindow();
        // A missing window or no first frame within 30 s counts as a failure, and the elapsed time
        // is then dropped.
        const bool shown = window && WaitFor([&] { return window->FirstFrameShown(); }, 30000);
        const double ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        if (!shown) {
            ++series.failures;
        } else if (series.cold < 0 && run == 0) {
            series.cold = ms;
        } else {
            series.warm.push_back(ms);
        }
        if (window) window->close();
        // Waits for the app to report no play window, then delivers pending deferred deletions so
        // the closed window is destroyed before the next run opens another.
        WaitFor([] { return app::CurrentPlayWindow() == nullptr; }, 10000);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return series;
}

// Takes a copy so the caller's order is kept; -1 stands for no values. Example: 40, 10, 30, 20
// sorts to 10, 20, 30, 40 and gives (20 + 30) / 2 = 25; with three values the middle one is
// returned.
double Median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    // At least two runs are kept, so there is always a run after the first; --runs 1, or a
    // non-number that atoi reads as 0, gives 2, and a trailing --runs with no value is ignored.
    int runs = 8;
    for (int i = 1; i + 1 < argc; ++i)
        if (QByteArray(argv[i]) == "--runs") runs = std::max(2, atoi(argv[i + 1]));
    // With neither a display nor a platform chosen, Qt is sent to its offscreen platform; either
    // setting given by the user is left alone.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // As root, QtWebEngine's sandbox is turned off through its environment variable, set here
    // before QApplication exists.
    if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QApplication application(argc, argv);

    struct Setting {
        const char* name;
        QString manifest;
    };
    // Each setting gets its own sitesim from its manifest; an empty path from LatencyManifest
    // reaches sitesim as an empty --manifest value.
    const Setting settings[] = {
        {"loopback", QStringLiteral(FLVGRAB_BENCH_FIXTURES) + QStringLiteral("/manifest.json")},
        {"100 ms before every segment answer", LatencyManifest(100)},
    };
    // The header's count is runs - 1, the number of warm runs when none fail; failures shrink the
    // real sample.
    std::printf(
        "| setting | first run (engine start) | median of %d runs after it | min | max | "
        "failed |\n|---|---|---|---|---|---|\n",
        runs - 1);
    int failed = 0;
    for (const Setting& setting : settings) {
        Site site(setting.manifest);
        if (site.Port() == 0) {
            std::fprintf(stderr, "sitesim did not start\n");
            return 1;
        }
        const Series series = Measure(site.Port(), runs);
        // On an empty warm list both iterators are end(), so they are read only when warm has
        // values and -1 is printed otherwise.
        const auto [low, high] = std::minmax_element(series.warm.begin(), series.warm.end());
        std::printf("| %s | %.0f ms | %.0f ms | %.0f ms | %.0f ms | %d |\n", setting.name,
                    series.cold, Median(series.warm), series.warm.empty() ? -1 : *low,
                    series.warm.empty() ? -1 : *high, series.failures);
        // Flushed per row so each setting's line appears as soon as it is measured.
        std::fflush(stdout);
        failed += series.failures;
    }
    // Joined while QApplication still exists; main exits 1 if any run of either setting failed.
    app::JoinWorkers();
    return failed == 0 ? 0 : 1;
}
