#include "app/BatchWindow.h"

#include "app/AppShell.h"
#include "app/ToolWindows.h"
#include "engine/ProgramProgress.h"
#include "net/PageFetcher.h"
#include "resolve/ParsingService.h"
#include "tools/Folders.h"
#include "tools/MergeCommand.h"
#include "tools/OneKeyRun.h"
#include "ui/Layout.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <system_error>

namespace flvgrab::app {

namespace {

constexpr int kSequencePeriodMs = 1000;
constexpr int kProgressPeriodMs = 100;
constexpr int kPauseAfterAnswerMs = 1000;
constexpr int kPauseAfterMergeMs = 1000;

QString FromText(const Text& text) {
    return QString::fromStdString(AnsiToUtf8(text));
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

// The closing message: where the files are, and which videos could not be joined.
QString ClosingText(const BatchRun& run) {
    QString text =
        QString::fromUtf8("批量下载完成，文件在：\n%1").arg(PathText(run.DownloadFolder()));
    QStringList failed;
    for (const BatchRun::Line& line : run.Lines()) {
        if (line.outcome != BatchRun::LineOutcome::MergeFailed) continue;
        QString entry = QString::fromStdString(line.namePart);
        if (!line.mergeMessage.empty())
            entry += QStringLiteral(": ") + QString::fromStdString(line.mergeMessage);
        failed << entry;
    }
    if (!failed.isEmpty()) {
        text += QString::fromUtf8("\n\n以下视频合并失败，分段文件已保留：\n") +
                failed.join(QLatin1Char('\n'));
    }
    return text;
}

}  // namespace

BatchWindow::BatchWindow() : BatchWindow(ProgramFolder()) {}

BatchWindow::BatchWindow(std::filesystem::path programFolder)
    : programFolder_(std::move(programFolder)) {
    const ui::WindowSpec& spec = ui::BatchWindowLayout();
    setObjectName(spec.role);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(spec.caption);
    ui::BuildControls(this, this, spec);

    addresses_ = findChild<QPlainTextEdit*>(QStringLiteral("编辑框1"));
    list_ = findChild<QTreeWidget*>(QStringLiteral("超级列表框1"));
    quality_ = findChild<QComboBox*>(QStringLiteral("组合框1"));
    bar_ = findChild<QProgressBar*>(QStringLiteral("进度条1"));
    progressLine_ = findChild<QLabel*>(QStringLiteral("透明标签1"));
    start_ = findChild<QPushButton*>(QStringLiteral("按钮1"));
    sequenceTimer_ = findChild<QTimer*>(QStringLiteral("时钟1"));
    progressTimer_ = findChild<QTimer*>(QStringLiteral("进度时钟"));

    connect(start_, &QPushButton::clicked, this, &BatchWindow::StartBatch);
    connect(sequenceTimer_, &QTimer::timeout, this, &BatchWindow::SequenceTick);
    connect(progressTimer_, &QTimer::timeout, this, &BatchWindow::ProgressTick);

    setGeometry(spec.left, spec.top, spec.width, spec.height);
}

// A download still running goes on in the background; no further row is started.
BatchWindow::~BatchWindow() = default;

void BatchWindow::closeEvent(QCloseEvent* event) {
    closed_ = true;
    sequenceTimer_->stop();
    progressTimer_->stop();
    QWidget::closeEvent(event);
}

void BatchWindow::StartBatch() {
    if (run_) return;
    const Quality quality = QualityFromSelection(quality_->currentIndex());
    start_->setEnabled(false);  // for the life of the window
    auto run = std::make_shared<BatchRun>(
        programFolder_, BatchAddressText(addresses_->toPlainText().toStdString()));
    run_ = run;
    std::error_code ignored;
    std::filesystem::create_directories(run->DownloadFolder(), ignored);

    const ServiceSettings settings = CurrentServiceSettings();
    QPointer<BatchWindow> self(this);
    for (int L = run->NextLine(); L != 0; L = run->NextLine()) {
        resolvingLine_ = L;
        const Text answer =
            Utf8ToAnsi(PageFetcher(ServiceRequestAddress(run->LineAddress(L), quality, settings)));
        PauseProcessingEvents(kPauseAfterAnswerMs);
        if (!self) return;
        if (closed_) {  // closing the window ends the batch
            resolvingLine_ = 0;
            return;
        }
        const BatchRun::Line& line = run->TakeAnswer(L, answer);
        AppendRows(line);
        if (line.hasCommandFile) WriteMergeCommandFile(line.merge);  // not reported when it fails
    }
    resolvingLine_ = 0;
    run->EndResolution();
    sequenceTimer_->start(kSequencePeriodMs);
}

void BatchWindow::AppendRows(const BatchRun::Line& line) {
    for (int r = line.firstRow; r < line.firstRow + line.rowCount; ++r) {
        const BatchRun::Row& row = run_->Rows()[static_cast<std::size_t>(r)];
        auto* item = new QTreeWidgetItem(list_);
        item->setText(0, FromText(row.address));
        item->setText(1, QStringLiteral("0"));
        item->setText(2, FromText(row.displaySize));
        item->setText(3, PathText(row.target));
    }
}

void BatchWindow::SequenceTick() {
    if (!run_) return;
    const BatchRun::Step step = run_->SequenceTick(progressTimer_->isActive());
    switch (step.action) {
        case BatchRun::Action::None:
            return;
        case BatchRun::Action::StartDownload: {
            const BatchRun::Row& row = run_->Rows()[static_cast<std::size_t>(step.row)];
            StartDownload(row.address, row.target);
            // Read at once: the one-key window, the only other caller, runs on this thread too.
            job_ = LastDownloadJob();
            list_->topLevelItem(step.row)->setText(1, QStringLiteral("1"));
            progressTimer_->start(kProgressPeriodMs);
            return;
        }
        case BatchRun::Action::Merge:
            MergePhase();
            return;
    }
}

void BatchWindow::ProgressTick() {
    if (!run_) return;
    const ProgressStep step = TakeProgress(DownloadProgress(), StandingOf(job_.get()));
    bar_->setValue(step.barPosition);
    progressLine_->setText(ui::text::ProgressLine(run_->RowCount(), run_->CurrentRowNumber()));
    if (step.stopTimer) progressTimer_->stop();
    // A failed segment stops the batch at its row; the window stays open showing where. The
    // download's own report has told the user.
    if (step.failed) sequenceTimer_->stop();
}

void BatchWindow::MergePhase() {
    sequenceTimer_->stop();
    progressLine_->setText(ui::text::kBatchMerging);
    const std::shared_ptr<BatchRun> run = run_;
    QPointer<BatchWindow> self(this);
    merging_ = true;
    for (int L : run->LinesToMerge()) {
        const MergeJob& job = run->MergeJobOf(L);
        const MergeOutcome outcome = MergeAndWait(job);
        std::error_code error;
        const bool outputExists = std::filesystem::exists(job.output, error);
        run->MergeDone(L, outcome, outputExists);
        PauseProcessingEvents(kPauseAfterMergeMs);
        if (!self || closed_) break;  // the lines not yet joined keep their segments
    }
    if (self) merging_ = false;
    run->Finish();

    std::error_code error;
    for (const std::filesystem::path& file : run->FilesToDelete())
        std::filesystem::remove(file, error);
    for (const std::filesystem::path& file : run->CommandFiles())
        std::filesystem::remove(file, error);
    if (!self || closed_) return;

    bool mergeFailed = false;
    for (const BatchRun::Line& line : run->Lines())
        mergeFailed = mergeFailed || line.outcome == BatchRun::LineOutcome::MergeFailed;
    ShowMessage(mergeFailed ? QMessageBox::Warning : QMessageBox::NoIcon, ClosingText(*run),
                [self] {
                    if (self) self->close();
                });
}

QString BatchWindow::RunningWorkDescription() const {
    if (!run_ || closed_) return {};
    if (resolvingLine_ > 0) return ui::text::kBatchResolving.arg(resolvingLine_);
    if (merging_) return ui::text::kBatchJoining;
    if (!sequenceTimer_->isActive()) return {};
    return ui::text::kBatchRunning.arg(run_->CurrentRowNumber()).arg(run_->RowCount());
}

void BatchWindow::StopRunningWork() {
    closed_ = true;  // a resolution or joining loop that pauses ends at its next look
    sequenceTimer_->stop();
    progressTimer_->stop();
    StopTransfer(job_);
}

void RegisterBatchWindow() {
    RegisterToolWindow(ToolWindow::Batch, [] { return new BatchWindow(); });
}

}  // namespace flvgrab::app
