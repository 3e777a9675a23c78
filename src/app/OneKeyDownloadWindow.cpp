#include "app/OneKeyDownloadWindow.h"

#include "app/DefaultAction.h"
#include "app/JoinFormatNote.h"
#include "app/MessageBoxes.h"
#include "app/PlayWindow.h"
#include "app/QtText.h"
#include "app/UiThread.h"
#include "app/WorkerThreads.h"
#include "engine/FolderRun.h"
#include "engine/VideoFiles.h"
#include "files/AppFiles.h"
#include "files/Folders.h"
#include "ui/Layout.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

namespace flvgrab::app {

namespace {

constexpr int kSequencePeriodMs = 1000;
constexpr int kPauseAfterJoinMs = 1000;

}  // namespace

OneKeyDownloadWindow::OneKeyDownloadWindow() {
    const ui::WindowLayout& windowLayout = ui::OneKeyDownloadWindowLayout();
    setObjectName(windowLayout.role);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(windowLayout.caption);
    ui::BuildControls(this, this, windowLayout);

    list_ = findChild<QTreeWidget*>(QStringLiteral("超级列表框1"));
    bar_ = findChild<QProgressBar*>(QStringLiteral("进度条1"));
    progressLine_ = findChild<QLabel*>(QStringLiteral("透明标签1"));
    downloadAll_ = findChild<QPushButton*>(QStringLiteral("按钮1"));
    autoJoin_ = findChild<QCheckBox*>(QStringLiteral("选择框1"));
    deleteSources_ = findChild<QCheckBox*>(QStringLiteral("选择框2"));
    sequenceTimer_ = findChild<QTimer*>(QStringLiteral("时钟1"));
    progressTimer_ = findChild<QTimer*>(QStringLiteral("进度时钟"));

    const ui::MenuLayout& menuLayout = windowLayout.menus.front();
    menu_ = new QMenu(menuLayout.title, this);
    menu_->setObjectName(menuLayout.name);
    QAction* copy = menu_->addAction(menuLayout.items.at(0));
    QAction* exportAll = menu_->addAction(menuLayout.items.at(1));
    connect(copy, &QAction::triggered, this, &OneKeyDownloadWindow::CopySelectedAddress);
    connect(exportAll, &QAction::triggered, this, &OneKeyDownloadWindow::ExportAllAddresses);
    connect(list_, &QTreeWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { menu_->popup(list_->viewport()->mapToGlobal(at)); });

    connect(downloadAll_, &QPushButton::clicked, this, &OneKeyDownloadWindow::StartRun);
    connect(sequenceTimer_, &QTimer::timeout, this, &OneKeyDownloadWindow::SequenceTick);
    connect(progressTimer_, &QTimer::timeout, this, &OneKeyDownloadWindow::ProgressTick);

    run_ = std::make_unique<SteppedRun>(
        SteppedRun::Controls{list_, bar_, progressLine_, sequenceTimer_, progressTimer_});
    setGeometry(windowLayout.left, windowLayout.top, windowLayout.width, windowLayout.height);
}

OneKeyDownloadWindow::~OneKeyDownloadWindow() = default;

void OneKeyDownloadWindow::closeEvent(QCloseEvent* event) {
    closed_ = true;  // a video still being prepared is not started
    sequenceTimer_->stop();
    progressTimer_->stop();
    run_->Stop();
    QWidget::closeEvent(event);
}

void OneKeyDownloadWindow::SetCaption(const QString& caption) {
    setWindowTitle(caption);
}

void OneKeyDownloadWindow::AppendSegment(const QString& address, const QString& state,
                                         const QString& displaySize) {
    auto* item = new QTreeWidgetItem(list_);
    item->setText(0, address);
    item->setText(1, state);
    item->setText(2, displaySize);
}

void OneKeyDownloadWindow::SetSource(const QString& pageAddress, const QString& qualityDigit) {
    source_.page = pageAddress.toStdString();
    source_.quality = qualityDigit.toStdString();
}

void OneKeyDownloadWindow::StartRun() {
    if (run_->Started() || preparing_) return;
    std::vector<Text> addresses;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        addresses.push_back(ToText(list_->topLevelItem(i)->text(0)));
    }
    downloadAll_->setEnabled(false);
    if (addresses.empty()) {
        run_->Start({}, 0, {});
        sequenceTimer_->start(kSequencePeriodMs);
        return;
    }
    formatProblem_.clear();
    const JoinFormats format = ChooseJoinFormat("", formatProblem_).value_or(JoinFormats());
    preparing_ = true;
    // Prepared on a worker: a stream's playlists are fetched (tried again when they fail)
    // before anything is made, which may take a while.
    QPointer<QObject> self(this);
    StartWorker([self, parent = DesktopFolder(), format, title = ToText(windowTitle()),
                 addresses = std::move(addresses), source = source_]() mutable {
        FolderVideo added = FolderRun(parent, format).Add(title, std::move(addresses), {}, source);
        PostToWindow(self, [self, added = std::move(added)] {
            static_cast<OneKeyDownloadWindow*>(self.data())->Prepared(added);
        });
    });
}

void OneKeyDownloadWindow::Prepared(const FolderVideo& added) {
    preparing_ = false;
    if (closed_) return;
    if (!added.video) {
        // The engine would not take the video (a stream whose playlist cannot be read, a
        // playlist among other rows); nothing was made.
        run_->Start({}, 0, {});
        ShowMessage(QMessageBox::Warning,
                    QString::fromUtf8("视频无法下载：\n") + QString::fromStdString(added.problem));
        return;
    }
    // A folder that cannot be made shows as the first download's failure.
    video_ = added.video;
    run_->Start({video_}, video_->RowCount(),
                [video = video_](int, int file) { return video->RowOfFile(file); });
    sequenceTimer_->start(kSequencePeriodMs);
}

void OneKeyDownloadWindow::SequenceTick() {
    if (run_->Sequence()) Finish();
}

void OneKeyDownloadWindow::ProgressTick() {
    run_->Progress();
}

void OneKeyDownloadWindow::Finish() {
    sequenceTimer_->stop();
    // The window may be closed during the pause after the join; what follows needs none of
    // its controls, and the video and the run outlive it.
    const std::shared_ptr<VideoDownload> video = video_;
    QPointer<OneKeyDownloadWindow> self(this);
    video->SetJoin(autoJoin_->isChecked(), deleteSources_->isChecked());
    run_->End([] { PauseProcessingEvents(kPauseAfterJoinMs); });
    const VideoState state = video->State();
    if (Succeeded(state)) {
        const bool joined = state == VideoState::Joined;
        ShowClosingMessage(
            self, joined ? video->JoinedFile() : std::filesystem::path(),
            joined ? JoinFormatNote(video->JoinNote(), formatProblem_, video->JoinedFile())
                   : QString());
        return;
    }
    // A failed or stopped download has been told by its own message.
    if (state != VideoState::JoinFailed) return;
    // The segments stay where they are; say so rather than report a join that did not happen.
    QString text = QString::fromUtf8("视频合并失败，分段文件已保留：\n%1")
                       .arg(PathText(video->Plan().files.front().parent_path()));
    const JoinerOutcome outcome = video->JoinOutcome();
    if (!outcome.message.empty())
        text += QStringLiteral("\n\n") + QString::fromStdString(outcome.message);
    ShowMessage(QMessageBox::Warning, text, [self] { ShowClosingMessage(self); });
}

QMessageBox* OneKeyDownloadWindow::ShowClosingMessage(QPointer<OneKeyDownloadWindow> window,
                                                      const std::filesystem::path& joined,
                                                      const QString& note) {
    // Whole before it is shown: a box shown first would keep the size of its text alone.
    QMessageBox* box = MakeMessage(QMessageBox::NoIcon, ui::text::kDownloadDone, [window] {
        if (window) window->close();
    });
    if (!note.isEmpty()) box->setInformativeText(note);
    if (!joined.empty()) {
        QAbstractButton* play = box->addButton(ui::text::kPlayJoinedFile, QMessageBox::AcceptRole);
        connect(play, &QAbstractButton::clicked, box,
                [joined] { OpenPlayWindow()->PlayFile(joined); });
    }
    // With two accepting buttons the box finds no escape button of its own and would refuse
    // to close from its title bar or Esc.
    box->setEscapeButton(box->button(QMessageBox::Ok));
    box->show();
    return box;
}

QString OneKeyDownloadWindow::RunningWorkDescription() const {
    if (!run_->Started() || !sequenceTimer_->isActive()) return {};
    // One arg() call: a "%2" in the title stays text.
    return ui::text::kOneKeyRunning.arg(windowTitle(), QString::number(run_->CurrentRow()),
                                        QString::number(run_->FileCount()));
}

void OneKeyDownloadWindow::StopRunningWork() {
    sequenceTimer_->stop();
    progressTimer_->stop();
    run_->Stop();
}

void OneKeyDownloadWindow::CopySelectedAddress() {
    QTreeWidgetItem* item = list_->currentItem();
    const QString address = item != nullptr && item->isSelected() ? item->text(0) : QString();
    QGuiApplication::clipboard()->setText(address);
}

void OneKeyDownloadWindow::ExportAllAddresses() {
    std::vector<Text> addresses;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        addresses.push_back(ToText(list_->topLevelItem(i)->text(0)));
    }
    const std::filesystem::path file = ProgramFolder() / kExportedAddressFileName;
    WriteTextFile(file, ExportedAddressText(addresses));  // not reported when it fails
    OpenWithDefaultAction(QUrl::fromLocalFile(PathText(file)));
}

}  // namespace flvgrab::app
