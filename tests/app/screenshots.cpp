// Renders every window of the desktop program, filled with sitesim's data, to PNG files, so
// that the look can be reviewed. Run through scripts/screenshots.
#include "AppTestSupport.h"

#include "app/BatchWindow.h"
#include "app/CommandLine.h"
#include "app/DownloadFailureMessage.h"
#include "app/JoinFormatNote.h"
#include "app/MainWindow.h"
#include "app/MergeWindow.h"
#include "app/MessageBoxes.h"
#include "app/OneKeyDownloadWindow.h"
#include "app/PlayWindow.h"
#include "app/Skin.h"
#include "app/SplashWindow.h"
#include "app/StandardTranslations.h"
#include "app/WorkerThreads.h"
#include "ui/Layout.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <cstdio>
#include <memory>

using namespace flvgrab;
using namespace flvgrab::apptest;

namespace {

QString outputFolder;
int failures = 0;

void Save(QWidget* widget, const QString& name) {
    QTest::qWait(300);  // let the last paint land
    QPixmap picture = widget->grab();
    const QString file = outputFolder + QStringLiteral("/") + name + QStringLiteral(".png");
    if (!picture.save(file)) {
        std::fprintf(stderr, "screenshots: cannot write %s\n", qPrintable(file));
        ++failures;
        return;
    }
    std::printf("%s\n", qPrintable(file));
}

void Analyze(app::MainWindow& window, const QString& address) {
    window.findChild<QLineEdit*>(QStringLiteral("编辑框1"))->setText(address);
    window.findChild<QPushButton*>(QStringLiteral("按钮1"))->click();
}

QTreeWidget* ListOf(QWidget* window) {
    return window->findChild<QTreeWidget*>(QStringLiteral("超级列表框1"));
}

bool WaitRows(QWidget* window, int rows) {
    return QTest::qWaitFor([&] { return ListOf(window)->topLevelItemCount() >= rows; }, 20000);
}

app::OneKeyDownloadWindow* WaitOneKey(int rows) {
    app::OneKeyDownloadWindow* found = nullptr;
    const bool ok = QTest::qWaitFor(
        [&] {
            found = LastTopLevel<app::OneKeyDownloadWindow>(QStringLiteral("OneKeyDownloadWindow"));
            return found != nullptr && ListOf(found)->topLevelItemCount() >= rows;
        },
        20000);
    return ok ? found : nullptr;
}

// A window and its pop-up menu in one picture.
void SaveWithMenu(QWidget* window, QMenu* menu, QPoint at, const QString& name) {
    menu->popup(window->mapToGlobal(at));
    QTest::qWait(300);
    QPixmap base = window->grab();
    QPixmap popup = menu->grab();
    QPainter painter(&base);
    painter.drawPixmap(at, popup);
    painter.end();
    menu->close();
    const QString file = outputFolder + QStringLiteral("/") + name + QStringLiteral(".png");
    if (base.save(file)) {
        std::printf("%s\n", qPrintable(file));
    } else {
        ++failures;
    }
}

}  // namespace

int main(int argc, char** argv) {
    outputFolder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs/screenshots");
    outputFolder = QDir(outputFolder).absolutePath();
    QDir().mkpath(outputFolder);

    IsolatedHome home;
    // sitesim first: the browser engine takes its routing when the application starts.
    QApplication application(argc, argv);
    Sitesim sitesim;
    if (!sitesim.Running()) {
        std::fprintf(stderr, "screenshots: sitesim did not start: %s\n",
                     qPrintable(sitesim.Problem()));
        return 1;
    }
    ProgramOptions options;
    options.connectTo = {sitesim.ConnectTo().toStdString()};
    app::ApplyOptions(options);
    if (!app::LoadStandardTranslations()) {
        std::fprintf(stderr, "screenshots: Qt's Chinese translations are not installed\n");
        ++failures;
    }
    app::InstallDownloadFailureMessage();
    OpenedUrls nothingOpens;

    auto main = std::make_unique<app::MainWindow>();
    main->Created(false);  // the skin, without waiting for the splash

    {
        app::SplashWindow splash;
        splash.setFixedSize(198, 98);
        splash.setWindowOpacity(1.0);
        splash.show();
        Save(&splash, QStringLiteral("splash-window"));
        splash.close();
    }

    main->show();
    Save(main.get(), QStringLiteral("main-window-empty"));

    Analyze(*main, QStringLiteral("http://i.youku.com/u/UMjA0NzE2NjY4"));
    WaitRows(main.get(), 5);
    ListOf(main.get())->setCurrentItem(ListOf(main.get())->topLevelItem(0));
    Save(main.get(), QStringLiteral("main-window-channel"));
    SaveWithMenu(main.get(), main->findChild<QMenu*>(QStringLiteral("菜单1")), QPoint(60, 120),
                 QStringLiteral("main-window-list-menu"));

    Analyze(*main, QStringLiteral("http://www.youku.com/show_page/id_z4f1c3ab8e3c411e2b2ac.html"));
    WaitRows(main.get(), 7);
    Save(main.get(), QStringLiteral("main-window-show"));

    // The play window playing the first episode, a second in (the test pattern's clock shows it).
    ListOf(main.get())->setCurrentItem(ListOf(main.get())->topLevelItem(0));
    for (QAction* action : main->findChild<QMenu*>(QStringLiteral("菜单1"))->actions()) {
        if (action->text() == QStringLiteral("播放")) action->trigger();
    }
    if (auto* play = LastTopLevel<app::PlayWindow>(QStringLiteral("PlayWindow"))) {
        (void)QTest::qWaitFor([&] { return play->FirstFrameShown(); }, 30000);
        QTest::qWait(1200);
        Save(play, QStringLiteral("play-window"));
        play->close();
    }

    // The one-key window as the service fills it, then mid-run.
    Analyze(*main, QStringLiteral("http://v.youku.com/v_show/id_XNzM0MTI2NDM2.html"));
    if (app::OneKeyDownloadWindow* window = WaitOneKey(3)) {
        app::JoinWorkers();
        QCoreApplication::processEvents();
        Save(window, QStringLiteral("onekey-window"));
        window->close();
    }
    Analyze(*main, QStringLiteral("http://v.youku.com/v_show/id_XNzg1MDE5Mjgz.html"));
    if (app::OneKeyDownloadWindow* window = WaitOneKey(2)) {
        window->findChild<QPushButton*>(QStringLiteral("按钮1"))->click();
        auto* bar = window->findChild<QProgressBar*>(QStringLiteral("进度条1"));
        (void)QTest::qWaitFor([&] { return bar->value() >= 30; }, 30000);
        Save(window, QStringLiteral("onekey-window-downloading"));
        QMessageBox* done = WaitForMessage(QStringLiteral("完成,文件已下载到桌面"), 120000);
        if (done != nullptr) {
            Save(done, QStringLiteral("message-download-done"));
            done->close();
        }
    }

    // The batch window as it opens, then while its first segment downloads.
    {
        auto* batch = new app::BatchWindow(home.Home());
        batch->show();
        Save(batch, QStringLiteral("batch-window"));
        batch->findChild<QPlainTextEdit*>(QStringLiteral("编辑框1"))
            ->setPlainText(QStringLiteral("http://v.youku.com/v_show/id_XNzg1MDE5Mjgz.html\n"
                                          "http://v.youku.com/v_show/id_XNzM0MTI2NDM2.html"));
        batch->findChild<QPushButton*>(QStringLiteral("按钮1"))->click();
        auto* bar = batch->findChild<QProgressBar*>(QStringLiteral("进度条1"));
        (void)QTest::qWaitFor([&] { return bar->value() >= 30; }, 30000);
        Save(batch, QStringLiteral("batch-window-downloading"));
        batch->close();
    }

    Analyze(*main, QStringLiteral("http://v.youku.com/v_show/id_XNzQ5ODc2NTQw.html"));
    if (QMessageBox* paid =
            WaitForMessage(QStringLiteral("该视频为付费视频，无法解析或下载。"), 20000)) {
        Save(paid, QStringLiteral("message-paid-video"));
        paid->close();
    }

    // The merge window, opened from the menu, with three segments dropped on it, then joining.
    app::RegisterMergeWindow();
    for (QAction* action : main->findChild<QMenu*>(QStringLiteral("工具"))->actions()) {
        if (action->text() == QStringLiteral("视频合并工具")) action->trigger();
    }
    if (auto* merge = LastTopLevel<app::MergeWindow>(QStringLiteral("MergeWindow"))) {
        const QString media =
            QFileInfo(DefaultManifest()).absolutePath() + QStringLiteral("/media");
        const QString folder = FromNative(home.Desktop()) + QStringLiteral("/城市夜景");
        QDir().mkpath(folder);
        QStringList files;
        for (int i = 0; i < 3; ++i) {
            files << folder + QStringLiteral("/%1.flv").arg(i);
            QFile::copy(media + QStringLiteral("/lo-%1.flv").arg(i, 2, 10, QChar('0')),
                        files.last());
        }
        // A drop lists its files in reverse: dropped as 2, 1, 0 they read 0, 1, 2.
        merge->AddDroppedFiles({files[2], files[1], files[0]});
        ListOf(merge)->setCurrentItem(ListOf(merge)->topLevelItem(1));
        Save(merge, QStringLiteral("merge-window"));
        merge->StartJoin();
        Save(merge, QStringLiteral("merge-window-joining"));
        if (QMessageBox* done = WaitForMessage(QStringLiteral("合并成功"), 60000)) {
            Save(done, QStringLiteral("message-join-done"));
            done->close();
        }
        merge->close();
    }

    // The boxes the runs above do not reach, with texts of their usual length.
    {
        QMessageBox* about = main->ShowAbout();
        Save(about, QStringLiteral("message-about"));
        about->close();
        const QString title = QStringLiteral("城市夜景延时摄影第一部");
        const QString folder = FromNative(home.Desktop()) + QStringLiteral("/down/") + title;
        std::unique_ptr<QMessageBox> quit(app::MakeQuestion(
            ui::text::kQuitQuestion.arg(QStringList{
                ui::text::kOneKeyRunning.arg(title, QStringLiteral("2"), QStringLiteral("3")),
                ui::text::kJoinRunning.arg(folder + QStringLiteral(".flv"))}
                                            .join(QLatin1Char('\n'))),
            QStringLiteral("QuitQuestion"), main.get()));
        quit->show();
        Save(quit.get(), QStringLiteral("message-quit-question"));
        quit.reset();
        std::unique_ptr<QMessageBox> replace(
            app::MakeQuestion(ui::text::kReplaceQuestion.arg(folder + QStringLiteral(".flv")),
                              QStringLiteral("ReplaceQuestion"), main.get()));
        replace->show();
        Save(replace.get(), QStringLiteral("message-replace-question"));
        replace.reset();
        QMessageBox* failed = app::ShowMessage(
            QMessageBox::Warning,
            QStringLiteral("视频合并失败，分段文件已保留：\n%1\n\nflvbind: %1/1.flv: not an FLV "
                           "file (no FLV signature at byte 0)")
                .arg(folder));
        Save(failed, QStringLiteral("message-join-failed"));
        failed->close();
        QMessageBox* noted = app::OneKeyDownloadWindow::ShowClosingMessage(
            {}, (folder + QStringLiteral(".flv")).toStdString(),
            app::JoinFormatNote("第2段的音频格式与第1段不同（AAC 对 MP3），MP4 不能容纳"));
        Save(noted, QStringLiteral("message-download-done-note"));
        noted->close();
    }

    CloseAllMessageBoxes();
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget != main.get()) widget->close();
    }
    app::JoinWorkers();
    main.reset();
    app::RemoveDownloadFailureMessage();
    return failures == 0 ? 0 : 1;
}
