// Work that a tool window may have running when the program ends: a download, a join. Every
// window that runs such work implements RunningWork, so closing the main window can name what
// runs, ask, and stop it cleanly without knowing the windows.
//
//   class BatchWindow : public QWidget, public RunningWork {
//       QString RunningWorkDescription() const override;  // "" when idle
//       void StopRunningWork() override;                  // returns once stopped
//   };
#pragma once

#include <QList>
#include <QString>

#include <memory>

class QWidget;

namespace flvgrab {
class FileTransfer;
}

namespace flvgrab::app {

class RunningWork {
  public:
    virtual ~RunningWork() = default;

    // What runs now, named for the user (the video, the file, the output); empty when nothing
    // runs.
    virtual QString RunningWorkDescription() const = 0;

    // Stops the running work and returns when it has stopped: a download keeps its partial
    // file for a later run, a join leaves no half-written output. No message is shown.
    virtual void StopRunningWork() = 0;
};

struct RunningWindow {
    QWidget* window = nullptr;
    RunningWork* work = nullptr;
    QString description;
};

// Stops a window's running transfer (nothing when there is none or it has ended) and waits,
// for a bounded time, until it has stopped: its partial work stays for a later run.
void StopTransfer(const std::shared_ptr<FileTransfer>& transfer);

// Every top-level window whose work runs now, in the order Qt lists them; `except` is left out.
QList<RunningWindow> FindRunningWork(const QWidget* except = nullptr);

}  // namespace flvgrab::app
