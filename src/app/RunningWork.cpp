#include "app/RunningWork.h"

#include "engine/FileTransfer.h"

#include <QApplication>
#include <QWidget>

#include <chrono>

namespace flvgrab::app {

namespace {
// A stop ends the connections at their next read; this is only a bound for a stuck one.
constexpr std::chrono::seconds kStopWait{15};
}  // namespace

void StopTransfer(const std::shared_ptr<FileTransfer>& transfer) {
    if (!transfer) return;
    transfer->Stop();
    transfer->WaitFor(kStopWait);
}

QList<RunningWindow> FindRunningWork(const QWidget* except) {
    QList<RunningWindow> running;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window == except) continue;
        auto* work = dynamic_cast<RunningWork*>(window);
        if (work == nullptr) continue;
        const QString description = work->RunningWorkDescription();
        if (!description.isEmpty()) running.append({window, work, description});
    }
    return running;
}

}  // namespace flvgrab::app
