// The batch window: page addresses one a line, each resolved, every segment downloaded in
// turn into the folder "down" of the program's folder, each video joined and its segments
// deleted. A batch runs once per opening; when it is over the window closes itself. The batch
// itself is the engine's (BatchRun resolves, names and judges; the Scheduler downloads and joins
// in line order); the window gives it the box's lines and its pauses, steps the downloads with
// its timers one file at a time, and shows the join phase at the end.
#pragma once

#include "app/RunningWork.h"
#include "app/SteppedRun.h"
#include "engine/BatchRun.h"

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <memory>

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class QTreeWidget;

namespace flvgrab::app {

class BatchWindow : public QWidget, public RunningWork {
    Q_OBJECT
  public:
    // programFolder holds "down" and the command files; the program's own folder by default.
    BatchWindow();
    explicit BatchWindow(std::filesystem::path programFolder);
    ~BatchWindow() override;

    // "一键批量下载": resolves every line on this thread, reading the box's current text at
    // each line, then starts the sequencing timer.
    void StartBatch();

    // A batch under way (resolving, downloading or joining); stopping it ends the batch and
    // keeps the running file's partial work for a later run.
    QString RunningWorkDescription() const override;
    void StopRunningWork() override;

  protected:
    // Closing ends the batch and stops the running download; its partial file stays for the
    // next start.
    void closeEvent(QCloseEvent* event) override;

  private:
    void SequenceTick();  // "时钟1", 1000 ms
    void ProgressTick();  // "进度时钟", 100 ms
    void JoinPhase();
    void AppendRows(const BatchRun::Line& line);

    std::filesystem::path programFolder_;
    QPlainTextEdit* addresses_ = nullptr;  // "编辑框1"
    QTreeWidget* list_ = nullptr;          // "超级列表框1"
    QComboBox* quality_ = nullptr;         // "组合框1"
    QProgressBar* bar_ = nullptr;          // "进度条1"
    QLabel* progressLine_ = nullptr;       // "透明标签1"
    QPushButton* start_ = nullptr;         // "按钮1"
    QTimer* sequenceTimer_ = nullptr;      // "时钟1"
    QTimer* progressTimer_ = nullptr;      // "进度时钟"

    // Shared so that a phase that pauses can finish its file work after the window has gone.
    std::shared_ptr<BatchRun> run_;
    std::unique_ptr<SteppedRun> steps_;
    bool closed_ = false;
    int resolvingLine_ = 0;  // the line being resolved, 0 outside the resolution
    bool joining_ = false;
    std::string formatProblem_;  // the settings file's [output] format did not read: FLV
};

// Makes the main window's "一键批量下载" open a BatchWindow.
void RegisterBatchWindow();

}  // namespace flvgrab::app
