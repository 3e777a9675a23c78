#include "app/BatchWindow.h"

#include "app/AppShell.h"
#include "app/ToolWindows.h"
#include "engine/ProgramProgress.h"
#include "net/PageFetcher.h"
#include "resolve/ParsingService.h"
#include "tools/Folders.h"
#include "ui/Layout.h"

#include <QCloseEvent>
#include <QComboBox>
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
constexpr int kPauseAfterAnswerMs = 1000;
constexpr int kPauseAfterMergeMs = 1000;

QString FromText(const Text& text) {
    return QString::fromStdString(AnsiToUtf8(text));
}

QString PathText(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

// The closing message: where the files are, which videos could not be joined, and which
// were joined into FLV instead of the MP4 asked for.
QString ClosingText(const BatchRun& run, const std::string& formatProblem) {
    QString text =
        QString::fromUtf8("批量下载完成，文件在：\n%1").arg(PathText(run.DownloadFolder()));
    QStringList failed;
    for (const BatchRun::Line& line : run.Lines()) {
        if (run.OutcomeOf(line) != BatchRun::LineOutcome::MergeFailed) continue;
        QString entry = QString::fromStdString(line.namePart);
        const std::string message = line.video->JoinOutcome().message;
        if (!message.empty()) entry += QStringLiteral(": ") + QString::fromStdString(message);
        failed << entry;
    }
    if (!failed.isEmpty()) {
        text += QString::fromUtf8("\n\n以下视频合并失败，分段文件已保留：\n") +
                failed.join(QLatin1Char('\n'));
    }
    QStringList notes;
    if (!formatProblem.empty()) notes << JoinFormatNote({}, formatProblem);
    for (const BatchRun::Line& line : run.Lines()) {
        if (!line.video || line.video->JoinNote().empty()) continue;
        notes << QString::fromStdString(line.namePart) + QStringLiteral(": ") +
                     JoinFormatNote(line.video->JoinNote());
    }
    if (!notes.isEmpty()) text += QStringLiteral("\n\n") + notes.join(QLatin1Char('\n'));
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

    steps_ = std::make_unique<SteppedRun>(
        SteppedRun::Controls{list_, bar_, progressLine_, sequenceTimer_, progressTimer_});
    setGeometry(spec.left, spec.top, spec.width, spec.height);
}

BatchWindow::~BatchWindow() = default;

void BatchWindow::closeEvent(QCloseEvent* event) {
    closed_ = true;
    sequenceTimer_->stop();
    progressTimer_->stop();
    steps_->Stop();
    QWidget::closeEvent(event);
}

void BatchWindow::StartBatch() {
    if (run_) return;
    const Quality quality = QualityFromSelection(quality_->currentIndex());
    start_->setEnabled(false);  // for the life of the window
    auto boxText = [this] { return BatchAddressText(addresses_->toPlainText().toStdString()); };
    formatProblem_.clear();
    const JoinFormat format = ChooseJoinFormat("", formatProblem_).value_or(JoinFormat::Flv);
    auto run = std::make_shared<BatchRun>(programFolder_, CountLines(boxText()),
                                          QualityDigit(quality), true, format);
    run_ = run;
    std::error_code ignored;
    std::filesystem::create_directories(run->DownloadFolder(), ignored);

    const ServiceSettings settings = CurrentServiceSettings();
    QPointer<BatchWindow> self(this);
    for (int L = run->NextLine(); L != 0; L = run->NextLine()) {
        resolvingLine_ = L;
        // The box as it reads now: edits made during the pauses count.
        const Text address = LineAt(boxText(), L);
        const Text answer =
            Utf8ToAnsi(PageFetcher(ServiceRequestAddress(address, quality, settings)));
        PauseProcessingEvents(kPauseAfterAnswerMs);
        if (!self) return;
        if (closed_) {  // closing the window ends the batch
            resolvingLine_ = 0;
            return;
        }
        const BatchRun::Line& line = run->TakeAnswer(L, address, answer);
        AppendRows(line);
        if (line.hasCommandFile) {
            WriteMergeCommandFile(line.video->Plan().merge);  // not reported when it fails
        }
    }
    resolvingLine_ = 0;
    run->EndResolution();
    steps_->Start(run->Videos(), run->RowCount());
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
    // With no rows at all the window waits until it is closed.
    if (steps_->Sequence()) MergePhase();
}

void BatchWindow::ProgressTick() {
    steps_->Progress();
}

void BatchWindow::MergePhase() {
    sequenceTimer_->stop();
    progressLine_->setText(ui::text::kBatchMerging);
    const std::shared_ptr<BatchRun> run = run_;
    QPointer<BatchWindow> self(this);
    merging_ = true;
    // Each video in line order: joined (then a pause) when it has a command file, and its
    // segments deleted once the join produced its file.
    for (const BatchRun::Line& line : run->Lines()) {
        if (!self || closed_) break;  // the lines not yet joined keep their segments
        if (line.video) line.video->Finish([] { PauseProcessingEvents(kPauseAfterMergeMs); });
    }
    if (self) merging_ = false;
    run->EndBatch();
    if (!self || closed_) return;

    bool mergeFailed = false;
    for (const BatchRun::Line& line : run->Lines())
        mergeFailed = mergeFailed || run->OutcomeOf(line) == BatchRun::LineOutcome::MergeFailed;
    ShowMessage(mergeFailed ? QMessageBox::Warning : QMessageBox::NoIcon,
                ClosingText(*run, formatProblem_), [self] {
                    if (self) self->close();
                });
}

QString BatchWindow::RunningWorkDescription() const {
    if (!run_ || closed_) return {};
    if (resolvingLine_ > 0) return ui::text::kBatchResolving.arg(resolvingLine_);
    if (merging_) return ui::text::kBatchJoining;
    if (!sequenceTimer_->isActive()) return {};
    return ui::text::kBatchRunning.arg(steps_->CurrentRow()).arg(steps_->FileCount());
}

void BatchWindow::StopRunningWork() {
    closed_ = true;  // a resolution or joining loop that pauses ends at its next look
    sequenceTimer_->stop();
    progressTimer_->stop();
    steps_->Stop();
}

void RegisterBatchWindow() {
    RegisterToolWindow(ToolWindow::Batch, [] { return new BatchWindow(); });
}

}  // namespace flvgrab::app
