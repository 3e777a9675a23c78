/*
 * Runs a batch download window: the user fills a box with addresses, picks a quality and starts.
 * StartBatch resolves the box's lines through the parsing service into a shared BatchRun, and list
 * rows appear as each line is taken. SteppedRun then downloads the rows on the sequence and
 * progress timers, and JoinPhase joins each video and shows a closing summary built from the run's
 * outcomes. Resolution and joining pause with PauseProcessingEvents, so the window can be closed
 * or deleted midway; closed_ and a QPointer to the window are checked after each such call.
 */
#include "app/BatchWindow.h"

#include "app/JoinFormatNote.h"
#include "app/MessageBoxes.h"
#include "app/QtText.h"
#include "app/ServiceInForce.h"
#include "app/ToolWindows.h"
#include "app/UiThread.h"
#include "engine/ProgramProgress.h"
#include "files/Folders.h"
#include "resolve/ParsingService.h"
#include "ui/Layout.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <chrono>

namespace flvgrab::app {

namespace {

// Interval of the timer that calls SteppedRun::Sequence.
constexpr int kSequencePeriodMs = 1000;
// Pause after each video's join, with events processed meanwhile.
constexpr int kPauseAfterJoinMs = 1000;

// The closing message: where the files are, which videos could not be joined, which lines gave
// no video or one that cannot be downloaded, and which were joined into another format than
// the one asked for.
QString ClosingText(const BatchRun& run, const std::string& formatProblem) {
    // Sections follow in this order, each only when it has entries: join failures by name part
    // with the join's message, lines with no segments, refused lines with their problem, then
    // format notes.
    QString text =
        QString::fromUtf8("批量下载完成，文件在：\n%1").arg(PathText(run.DownloadFolder()));
    QStringList failed;
    for (const BatchRun::Line& line : run.Lines()) {
        if (run.OutcomeOf(line) != BatchRun::LineOutcome::JoinFailed) continue;
        QString entry = QString::fromStdString(line.namePart);
        const std::string message = line.video->JoinOutcome().message;
        if (!message.empty()) entry += QStringLiteral(": ") + QString::fromStdString(message);
        failed << entry;
    }
    if (!failed.isEmpty()) {
        text += QString::fromUtf8("\n\n以下视频合并失败，分段文件已保留：\n") +
                failed.join(QLatin1Char('\n'));
    }
    QStringList unresolved;
    for (const BatchRun::Line& line : run.Lines()) {
        // No-segment lines that LineSucceeded still counts as successes are left out.
        if (run.OutcomeOf(line) == BatchRun::LineOutcome::NoSegments && !run.LineSucceeded(line))
            unresolved << QString::number(line.number) + QStringLiteral(": ") +
                              ToQString(line.address);
    }
    if (!unresolved.isEmpty()) {
        text += QString::fromUtf8("\n\n以下地址没有解析到视频：\n") +
                unresolved.join(QLatin1Char('\n'));
    }
    QStringList refused;
    for (const BatchRun::Line& line : run.Lines()) {
        if (run.OutcomeOf(line) != BatchRun::LineOutcome::Refused) continue;
        refused << QString::number(line.number) + QStringLiteral(": ") + ToQString(line.address) +
                       QStringLiteral(": ") + QString::fromStdString(line.problem);
    }
    if (!refused.isEmpty()) {
        text +=
            QString::fromUtf8("\n\n以下地址的视频无法下载：\n") + refused.join(QLatin1Char('\n'));
    }
    QStringList notes;
    if (!formatProblem.empty()) notes << JoinFormatNote({}, formatProblem);
    for (const BatchRun::Line& line : run.Lines()) {
        // Lines with no video, or whose join kept the format asked for, add no note; the settings
        // problem, if any, comes first.
        if (!line.video || line.video->JoinNote().empty()) continue;
        notes << QString::fromStdString(line.namePart) + QStringLiteral(": ") +
                     JoinFormatNote(line.video->JoinNote(), {}, line.video->JoinedFile());
    }
    if (!notes.isEmpty()) text += QStringLiteral("\n\n") + notes.join(QLatin1Char('\n'));
    return text;
}

}  // namespace

BatchWindow::BatchWindow() : BatchWindow(ProgramFolder()) {}

// Control pointers are found by the object names BuildControls gives from the layout, so the
// lookups must follow it and the names must match ui::BatchWindowLayout; findChild returns null
// for a name it does not find.
BatchWindow::BatchWindow(std::filesystem::path programFolder)
    : programFolder_(std::move(programFolder)) {
    const ui::WindowLayout& windowLayout = ui::BatchWindowLayout();
    setObjectName(windowLayout.role);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(windowLayout.caption);
    ui::BuildControls(this, this, windowLayout);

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
    setGeometry(windowLayout.left, windowLayout.top, windowLayout.width, windowLayout.height);
}

BatchWindow::~BatchWindow() = default;

// Stops both timers and the stepped run before the close goes on. closed_ makes any resolution or
// join loop paused in PauseProcessingEvents end at its next goOn check.
void BatchWindow::closeEvent(QCloseEvent* event) {
    closed_ = true;
    sequenceTimer_->stop();
    progressTimer_->stop();
    steps_->Stop();
    QWidget::closeEvent(event);
}

void BatchWindow::StartBatch() {
    // A second call while a run exists does nothing; the button is disabled as well.
    if (run_) return;
    const Quality quality = QualityFromSelection(quality_->currentIndex());
    start_->setEnabled(false);  // for the life of the window
    auto boxText = [this] { return BatchAddressText(addresses_->toPlainText().toStdString()); };
    formatProblem_.clear();
    // A format that cannot be chosen falls back to a default JoinFormats and leaves its message in
    // formatProblem_ for the closing text.
    const JoinFormats format = ChooseJoinFormat("", formatProblem_).value_or(JoinFormats());
    // The number of lines is taken from the box once, at start.
    auto run = std::make_shared<BatchRun>(programFolder_, CountLines(boxText()),
                                          QualityDigit(quality), true, format);
    run_ = run;
    std::string ignored;  // a folder that cannot be made shows as the first download's failure
    run->MakeDownloadFolder(ignored);

    QPointer<BatchWindow> self(this);
    BatchRun::Source source;
    // The box as it reads now: edits made during the pauses count.
    source.lineAt = [boxText](int L) { return LineAt(boxText(), L); };
    source.pause = [](std::chrono::milliseconds pause) {
        PauseProcessingEvents(static_cast<int>(pause.count()));
    };
    source.goOn = [self] { return self && !self->closed_; };  // closing ends the batch
    // resolvingLine_ lets RunningWorkDescription name the line being resolved. taken adds that
    // line's rows to the list at once.
    source.asking = [this](int L) { resolvingLine_ = L; };
    source.taken = [this](const BatchRun::Line& line) { AppendRows(line); };
    // Resolve processes events during its pauses, so the window may be deleted before it returns;
    // self is tested before any member is touched.
    const bool resolved = run->Resolve(source, quality, CurrentServiceSettings());
    if (!self) return;
    resolvingLine_ = 0;
    // A batch that does not resolve leaves the window open with the start button disabled.
    if (!resolved) return;
    // The lookup maps a video and file number to its row in the list.
    steps_->Start(run->Videos(), run->RowCount(),
                  [run](int video, int file) { return run->RowOfFile(video, file); });
    sequenceTimer_->start(kSequencePeriodMs);
}

void BatchWindow::AppendRows(const BatchRun::Line& line) {
    // Columns: the address, a starting 0, the display size and the target path.
    for (int r = line.firstRow; r < line.firstRow + line.rowCount; ++r) {
        const BatchRun::Row& row = run_->Rows()[static_cast<std::size_t>(r)];
        auto* item = new QTreeWidgetItem(list_);
        item->setText(0, ToQString(row.address));
        item->setText(1, QStringLiteral("0"));
        item->setText(2, ToQString(row.displaySize));
        item->setText(3, PathText(row.target));
    }
}

void BatchWindow::SequenceTick() {
    // With no rows at all the window waits until it is closed.
    if (steps_->Sequence()) JoinPhase();
}

void BatchWindow::ProgressTick() {
    steps_->Progress();
}

void BatchWindow::JoinPhase() {
    // Stopping the sequence timer first keeps a later tick from entering JoinPhase again while End
    // pauses.
    sequenceTimer_->stop();
    progressLine_->setText(ui::text::kBatchJoinPhase);
    // A local copy of the run, so EndBatch can still be called after the window is gone.
    const std::shared_ptr<BatchRun> run = run_;
    QPointer<BatchWindow> self(this);
    joining_ = true;
    // The run joins the videos in line order, a pause after each join; closing the window
    // leaves the lines not yet joined with their segments.
    steps_->End([] { PauseProcessingEvents(kPauseAfterJoinMs); },
                [self] { return self && !self->closed_; });
    if (self) joining_ = false;
    run->EndBatch();
    if (!self || closed_) return;
    // NoIcon when every line succeeded, Warning otherwise; dismissing the message closes the
    // window if it still exists.
    ShowMessage(run->AllSucceeded() ? QMessageBox::NoIcon : QMessageBox::Warning,
                ClosingText(*run, formatProblem_), [self] {
                    if (self) self->close();
                });
}

// Resolving is checked first, then joining, then downloading. The text is empty before a start,
// after a close, and while no timer runs.
QString BatchWindow::RunningWorkDescription() const {
    if (!run_ || closed_) return {};
    if (resolvingLine_ > 0) return ui::text::kBatchResolving.arg(resolvingLine_);
    if (joining_) return ui::text::kBatchJoining;
    if (!sequenceTimer_->isActive()) return {};
    return ui::text::kBatchRunning.arg(steps_->CurrentRow()).arg(steps_->FileCount());
}

// Stops the work as closeEvent does, but leaves the window open.
void BatchWindow::StopRunningWork() {
    closed_ = true;  // a resolution or joining loop that pauses ends at its next look
    sequenceTimer_->stop();
    progressTimer_->stop();
    steps_->Stop();
}

// The registry makes a new BatchWindow on the default program folder each time it is asked.
void RegisterBatchWindow() {
    RegisterToolWindow(ToolWindow::Batch, [] { return new BatchWindow(); });
}

}  // namespace flvgrab::app
