#include "app/MergeWindow.h"

#include "app/MessageBoxes.h"
#include "app/QtText.h"
#include "app/ToolWindows.h"
#include "files/Folders.h"
#include "ui/Layout.h"

#include <QDir>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>

#include <functional>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace flvgrab::app {

namespace {

constexpr int kPollPeriodMs = 500;

// The local files a drag carries, in the order it lists them. Text and links that are not
// files are no files.
QStringList LocalFiles(const QMimeData* data) {
    QStringList files;
    if (data == nullptr) return files;
    for (const QUrl& url : data->urls()) {
        if (!url.isLocalFile()) continue;
        const QString file = url.toLocalFile();
        if (!file.isEmpty()) files << file;
    }
    return files;
}

// "拖放对象1": takes files dropped on the list (the view and its viewport) and nothing else.
class DropTarget : public QObject {
  public:
    DropTarget(QObject* parent, std::function<void(const QStringList&)> dropped)
        : QObject(parent), dropped_(std::move(dropped)) {
        setObjectName(QStringLiteral("拖放对象1"));
    }

    void Watch(QWidget* widget) {
        widget->setAcceptDrops(true);
        widget->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::DragEnter:
            case QEvent::DragMove:
            case QEvent::Drop: {
                auto* drop = static_cast<QDropEvent*>(event);
                const QStringList files = LocalFiles(drop->mimeData());
                if (files.isEmpty()) {
                    drop->ignore();
                    return true;
                }
                drop->acceptProposedAction();
                if (event->type() == QEvent::Drop) dropped_(files);
                return true;
            }
            default:
                return QObject::eventFilter(watched, event);
        }
    }

  private:
    std::function<void(const QStringList&)> dropped_;
};

// The save dialog refuses a file in a folder that does not exist, as the joiner could not
// write there.
class OutputDialog : public QFileDialog {
  public:
    explicit OutputDialog(QWidget* parent) : QFileDialog(parent) {}

    void accept() override {
        const QStringList files = selectedFiles();
        if (!files.isEmpty()) {
            const QFileInfo chosen(files.first());
            if (!chosen.isDir() && !chosen.absoluteDir().exists()) {
                QMessageBox::warning(this, ui::text::kMessageCaption,
                                     ui::text::kFolderMissing.arg(chosen.absolutePath()));
                return;
            }
        }
        QFileDialog::accept();
    }
};

}  // namespace

MergeWindow::MergeWindow() {
    const ui::WindowLayout& windowLayout = ui::MergeWindowLayout();
    setObjectName(windowLayout.role);
    setWindowTitle(windowLayout.caption);
    ui::BuildControls(this, this, windowLayout);

    output_ = findChild<QLineEdit*>(QStringLiteral("编辑框1"));
    change_ = findChild<QPushButton*>(QStringLiteral("按钮5"));
    up_ = findChild<QPushButton*>(QStringLiteral("按钮2"));
    down_ = findChild<QPushButton*>(QStringLiteral("按钮3"));
    removeAll_ = findChild<QPushButton*>(QStringLiteral("按钮4"));
    list_ = findChild<QTreeWidget*>(QStringLiteral("超级列表框1"));
    joinButton_ = findChild<QPushButton*>(QStringLiteral("按钮1"));
    pollTimer_ = findChild<QTimer*>(QStringLiteral("时钟1"));
    joinCaption_ = joinButton_->text();

    output_->setText(PathText(DesktopFolder() / "all.flv"));

    // Only the list takes drops; the rest of the window does not (an edit box would take a
    // dropped file's name as text).
    output_->setAcceptDrops(false);
    auto* dropTarget =
        new DropTarget(this, [this](const QStringList& files) { AddDroppedFiles(files); });
    dropTarget->Watch(list_);
    dropTarget->Watch(list_->viewport());

    connect(change_, &QPushButton::clicked, this, &MergeWindow::ChooseOutput);
    connect(up_, &QPushButton::clicked, this, &MergeWindow::MoveSelectedUp);
    connect(down_, &QPushButton::clicked, this, &MergeWindow::MoveSelectedDown);
    connect(removeAll_, &QPushButton::clicked, this, &MergeWindow::RemoveAll);
    connect(joinButton_, &QPushButton::clicked, this, &MergeWindow::StartJoin);
    connect(pollTimer_, &QTimer::timeout, this, &MergeWindow::PollTick);

    setGeometry(windowLayout.left, windowLayout.top, windowLayout.width, windowLayout.height);
}

// A joiner still running goes on without the window.
MergeWindow::~MergeWindow() = default;

void MergeWindow::AddDroppedFiles(const QStringList& paths) {
    for (const QString& path : paths) {
        auto* item = new QTreeWidgetItem();
        item->setText(0, path);
        list_->insertTopLevelItem(0, item);
    }
}

int MergeWindow::SelectedRow() const {
    int first = -1;
    for (QTreeWidgetItem* item : list_->selectedItems()) {
        const int row = list_->indexOfTopLevelItem(item);
        if (row >= 0 && (first < 0 || row < first)) first = row;
    }
    return first;
}

// Only the texts change places; the selection follows the moved text.
void MergeWindow::SwapRows(int row, int other) {
    QTreeWidgetItem* from = list_->topLevelItem(row);
    QTreeWidgetItem* to = list_->topLevelItem(other);
    const QString text = from->text(0);
    from->setText(0, to->text(0));
    to->setText(0, text);
    list_->setCurrentItem(to);
    list_->setFocus();
}

void MergeWindow::MoveSelectedUp() {
    const int row = SelectedRow();
    if (row <= 0) return;
    SwapRows(row, row - 1);
}

void MergeWindow::MoveSelectedDown() {
    const int row = SelectedRow();
    if (row < 0 || row == list_->topLevelItemCount() - 1) return;
    SwapRows(row, row + 1);
}

void MergeWindow::RemoveAll() {
    list_->clear();
}

void MergeWindow::ChooseOutput() {
    if (saveDialog_ == nullptr) {
        saveDialog_ = new OutputDialog(this);
        saveDialog_->setObjectName(QStringLiteral("通用对话框1"));
        // The same dialog everywhere, so that the folder check above always applies.
        saveDialog_->setOption(QFileDialog::DontUseNativeDialog);
        saveDialog_->setAcceptMode(QFileDialog::AcceptSave);
        saveDialog_->setFileMode(QFileDialog::AnyFile);
        // The joiner writes MP4 for a name ending in .mp4: a name typed without an ending
        // under the MP4 filter gets it.
        saveDialog_->setNameFilters({ui::text::kJoinFileFilter, ui::text::kJoinMp4Filter});
        connect(saveDialog_, &QFileDialog::filterSelected, this, [this](const QString& filter) {
            saveDialog_->setDefaultSuffix(filter == ui::text::kJoinMp4Filter ? QStringLiteral("mp4")
                                                                             : QString());
        });
        connect(saveDialog_, &QFileDialog::fileSelected, this, [this](const QString& file) {
            const QString output = QDir::toNativeSeparators(file);
            output_->setText(output);
            // The dialog has asked about replacing a file of that name; it is not asked again.
            replaceConfirmed_ = QFileInfo::exists(output) ? output : QString();
        });
    }
    saveDialog_->open();
}

void MergeWindow::StartJoin() {
    if (join_) return;
    const QString output = output_->text();
    const bool confirmed = !replaceConfirmed_.isEmpty() && replaceConfirmed_ == output;
    replaceConfirmed_.clear();
    std::error_code error;
    if (!confirmed && std::filesystem::exists(NativePath(output), error)) {
        std::unique_ptr<QMessageBox> question(
            MakeQuestion(ui::text::kReplaceQuestion.arg(QDir::toNativeSeparators(output)),
                         QStringLiteral("ReplaceQuestion"), this));
        if (question->exec() != QMessageBox::Yes) return;
    }
    joinButton_->setEnabled(false);
    joinButton_->setText(ui::text::kJoining);

    JoinJob job;
    job.commandFile = kMergeCommandFileName;
    job.output = NativePath(output);
    for (int row = 0; row < list_->topLevelItemCount(); ++row) {
        job.inputs.push_back(NativePath(list_->topLevelItem(row)->text(0)));
    }
    join_.emplace(std::move(job));
    pollTimer_->start(kPollPeriodMs);
}

void MergeWindow::PollTick() {
    if (!join_) return;
    // Judged by the output the join started with, not by what the box says now.
    const JoinStep step = join_->Tick();
    switch (step.verdict) {
        case JoinVerdict::Running:
            return;
        case JoinVerdict::Succeeded: {
            EndJoin();
            std::error_code ignored;
            std::filesystem::remove(kMergeCommandFileName, ignored);
            ShowMessage(QMessageBox::Information, ui::text::kJoinDone);
            return;
        }
        case JoinVerdict::Failed: {
            // The command file stays: it shows what was run.
            EndJoin();
            QString text = ui::text::kJoinFailed;
            if (!step.message.empty())
                text += QStringLiteral("\n\n") + QString::fromStdString(step.message);
            ShowMessage(QMessageBox::Critical, text);
            return;
        }
    }
}

QString MergeWindow::RunningWorkDescription() const {
    if (!join_) return {};
    return ui::text::kJoinRunning.arg(PathText(join_->Job().output));
}

void MergeWindow::StopRunningWork() {
    if (!join_) return;
    join_->Stop();
    EndJoin();
}

void MergeWindow::EndJoin() {
    pollTimer_->stop();
    join_.reset();
    joinButton_->setEnabled(true);
    joinButton_->setText(joinCaption_);
}

void RegisterMergeWindow() {
    RegisterToolWindow(ToolWindow::Merge, [] { return new MergeWindow(); });
}

}  // namespace flvgrab::app
