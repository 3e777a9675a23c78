#include "app/OneKeyDownloadWindow.h"

#include "app/AppShell.h"
#include "app/PlayWindow.h"
#include "engine/ProgramProgress.h"
#include "tools/AppFiles.h"
#include "tools/Folders.h"
#include "tools/MergeCommand.h"
#include "ui/Layout.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <system_error>

namespace flvgrab::app {

namespace {

constexpr int kSequencePeriodMs = 1000;
constexpr int kProgressPeriodMs = 100;
constexpr int kPauseAfterMergeMs = 1000;

Text ToText(const QString& text) {
    return Utf8ToAnsi(text.toStdString());
}

QString PathText(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

void PauseProcessingEvents(int milliseconds) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < milliseconds) {
        QCoreApplication::processEvents(QEventLoop::AllEvents,
                                        static_cast<int>(milliseconds - clock.elapsed()));
    }
}

}  // namespace

OneKeyDownloadWindow::OneKeyDownloadWindow() {
    const ui::WindowSpec& spec = ui::OneKeyDownloadWindowLayout();
    setObjectName(spec.role);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(spec.caption);
    ui::BuildControls(this, this, spec);

    list_ = findChild<QTreeWidget*>(QStringLiteral("超级列表框1"));
    bar_ = findChild<QProgressBar*>(QStringLiteral("进度条1"));
    progressLine_ = findChild<QLabel*>(QStringLiteral("透明标签1"));
    downloadAll_ = findChild<QPushButton*>(QStringLiteral("按钮1"));
    autoMerge_ = findChild<QCheckBox*>(QStringLiteral("选择框1"));
    deleteSources_ = findChild<QCheckBox*>(QStringLiteral("选择框2"));
    sequenceTimer_ = findChild<QTimer*>(QStringLiteral("时钟1"));
    progressTimer_ = findChild<QTimer*>(QStringLiteral("进度时钟"));

    const ui::MenuSpec& menuSpec = spec.menus.front();
    menu_ = new QMenu(menuSpec.title, this);
    menu_->setObjectName(menuSpec.name);
    QAction* copy = menu_->addAction(menuSpec.items.at(0));
    QAction* exportAll = menu_->addAction(menuSpec.items.at(1));
    connect(copy, &QAction::triggered, this, &OneKeyDownloadWindow::CopySelectedAddress);
    connect(exportAll, &QAction::triggered, this, &OneKeyDownloadWindow::ExportAllAddresses);
    connect(list_, &QTreeWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { menu_->popup(list_->viewport()->mapToGlobal(at)); });

    connect(downloadAll_, &QPushButton::clicked, this, &OneKeyDownloadWindow::StartRun);
    connect(sequenceTimer_, &QTimer::timeout, this, &OneKeyDownloadWindow::SequenceTick);
    connect(progressTimer_, &QTimer::timeout, this, &OneKeyDownloadWindow::ProgressTick);

    setGeometry(spec.left, spec.top, spec.width, spec.height);
}

// A download still running goes on in the background; no further row is started.
OneKeyDownloadWindow::~OneKeyDownloadWindow() = default;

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

void OneKeyDownloadWindow::StartRun() {
    if (run_) return;
    std::vector<Text> addresses;
    for (int i = 0; i < list_->topLevelItemCount(); ++i) {
        addresses.push_back(ToText(list_->topLevelItem(i)->text(0)));
    }
    downloadAll_->setEnabled(false);
    run_.emplace(DesktopFolder(), ToText(windowTitle()), std::move(addresses));
    std::error_code ignored;
    std::filesystem::create_directories(run_->DownloadFolder(), ignored);
    sequenceTimer_->start(kSequencePeriodMs);
}

void OneKeyDownloadWindow::SequenceTick() {
    if (!run_) return;
    const OneKeyRun::Step step = run_->SequenceTick(progressTimer_->isActive());
    switch (step.action) {
        case OneKeyRun::Action::None:
            return;
        case OneKeyRun::Action::StartDownload:
            StartDownload(step.address, step.target);
            // Read at once: the batch window, the only other caller, runs on this thread too.
            job_ = LastDownloadJob();
            list_->topLevelItem(step.row)->setText(1, QStringLiteral("1"));
            progressTimer_->start(kProgressPeriodMs);
            return;
        case OneKeyRun::Action::Finish:
            Finish();
            return;
    }
}

void OneKeyDownloadWindow::ProgressTick() {
    if (!run_) return;
    const ProgressStep step = TakeProgress(DownloadProgress(), StandingOf(job_.get()));
    bar_->setValue(step.barPosition);
    progressLine_->setText(ui::text::ProgressLine(run_->FileCount(), run_->CurrentFileNumber()));
    if (step.stopTimer) progressTimer_->stop();
    // A failed download ends the run at its row; the window stays open showing where it
    // stopped. The download's own report has told the user.
    if (step.failed) sequenceTimer_->stop();
}

void OneKeyDownloadWindow::Finish() {
    sequenceTimer_->stop();
    if (!run_->ShouldMerge(autoMerge_->isChecked())) {
        ShowClosingMessage();
        return;
    }
    MergeJob job;
    job.commandFile = kMergeCommandFileName;
    job.output = run_->MergedFile();
    job.inputs = run_->SegmentFiles();
    const MergeOutcome outcome = MergeAndWait(job);
    // The window may be closed during the pause; what follows needs none of its controls.
    const bool deleteSources = deleteSources_->isChecked();
    const OneKeyRun run = *run_;
    QPointer<OneKeyDownloadWindow> self(this);
    PauseProcessingEvents(kPauseAfterMergeMs);

    std::error_code error;
    const bool outputExists = std::filesystem::exists(job.output, error);
    for (const std::filesystem::path& file :
         run.FilesToDelete(deleteSources, outcome.success, outputExists)) {
        std::filesystem::remove(file, error);
    }
    if (outcome.success && outputExists) {
        ShowClosingMessage(self, job.output);
        return;
    }
    // The segments stay where they are; say so rather than report a join that did not happen.
    QString text =
        QString::fromUtf8("视频合并失败，分段文件已保留：\n%1").arg(PathText(run.DownloadFolder()));
    if (!outcome.message.empty())
        text += QStringLiteral("\n\n") + QString::fromStdString(outcome.message);
    ShowMessage(QMessageBox::Warning, text, [self] { ShowClosingMessage(self); });
}

void OneKeyDownloadWindow::ShowClosingMessage() {
    ShowClosingMessage(this);
}

void OneKeyDownloadWindow::ShowClosingMessage(QPointer<OneKeyDownloadWindow> window,
                                              const std::filesystem::path& joined) {
    QMessageBox* box = ShowMessage(QMessageBox::NoIcon, ui::text::kDownloadDone, [window] {
        if (window) window->close();
    });
    if (joined.empty()) return;
    QAbstractButton* play = box->addButton(ui::text::kPlayJoinedFile, QMessageBox::AcceptRole);
    connect(play, &QAbstractButton::clicked, box, [joined] { OpenPlayWindow()->PlayFile(joined); });
}

QString OneKeyDownloadWindow::RunningWorkDescription() const {
    if (!run_ || !sequenceTimer_->isActive()) return {};
    // One arg() call: a "%2" in the title stays text.
    return ui::text::kOneKeyRunning.arg(windowTitle(), QString::number(run_->CurrentFileNumber()),
                                        QString::number(run_->FileCount()));
}

void OneKeyDownloadWindow::StopRunningWork() {
    sequenceTimer_->stop();
    progressTimer_->stop();
    StopTransfer(job_);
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
