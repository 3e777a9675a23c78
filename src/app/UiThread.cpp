/*
 * Queues callables on the application object's event loop so they run on its thread, and waits
 * while that thread keeps delivering events.
 */
#include "app/UiThread.h"

#include <QCoreApplication>
#include <QElapsedTimer>

namespace flvgrab::app {

void PostToWindow(const QPointer<QObject>& window, std::function<void()> apply) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) return;
    QMetaObject::invokeMethod(
        application,
        [window, apply = std::move(apply)] {
            // The window is checked when the call runs, not when it is posted, so a window closed
            // in between gets nothing.
            if (window) apply();
        },
        Qt::QueuedConnection);
}

void PostToUi(std::function<void()> apply) {
    QCoreApplication* application = QCoreApplication::instance();
    if (application == nullptr) return;
    QMetaObject::invokeMethod(application, std::move(apply), Qt::QueuedConnection);
}

void PauseProcessingEvents(int milliseconds) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < milliseconds) {
        // Each pass lets processEvents wait only for the time still left.
        QCoreApplication::processEvents(QEventLoop::AllEvents,
                                        static_cast<int>(milliseconds - clock.elapsed()));
    }
}

}  // namespace flvgrab::app
