/*
 * Builds the splash from its layout and finds its timer by object name. Run shows it modally at a
 * height of 98 pixels. The splash fades in over 23 steps to 221/255, waits 3000 ms on the timer,
 * fades out over 25 steps from 249/255 to 9/255, and accept ends exec.
 */
#include "app/SplashWindow.h"

#include "app/UiThread.h"
#include "ui/Layout.h"

#include <QTimer>

namespace flvgrab::app {

namespace {
constexpr int kSplashHeight = 98;
constexpr int kShownMs = 3000;
}  // namespace

SplashWindow::SplashWindow() : QDialog(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint) {
    const ui::WindowLayout& windowLayout = ui::SplashWindowLayout();
    setObjectName(windowLayout.role);
    ui::BuildControls(this, this, windowLayout);
    timer_ = findChild<QTimer*>(QStringLiteral("时钟1"));
    // The timer repeats, and FadeOut stops it first so that a further timeout cannot start a
    // second fade during the event pauses.
    timer_->setSingleShot(false);
    connect(timer_, &QTimer::timeout, this, &SplashWindow::FadeOut);
    setGeometry(windowLayout.left, windowLayout.top, windowLayout.width, windowLayout.height);
    setModal(true);
}

int SplashWindow::Run() {
    // The design is 198 x 185; only the top 98 pixels are shown.
    setFixedSize(width(), kSplashHeight);
    // Almost transparent before the first show, so the window does not flash at full opacity.
    setWindowOpacity(1 / 255.0);
    // Queued with a delay of 0, so the fade begins only once exec's event loop is running.
    QTimer::singleShot(0, this, &SplashWindow::FadeIn);
    return exec();
}

void SplashWindow::FadeIn() {
    for (int opacity = 1; opacity <= 230; opacity += 10) {
        setWindowOpacity(opacity / 255.0);
        show();
        PauseProcessingEvents(2);
    }
    timer_->start(kShownMs);
}

void SplashWindow::FadeOut() {
    timer_->stop();
    for (int step = 1; step <= 250; step += 10) {
        setWindowOpacity((250 - step) / 255.0);
        show();
        PauseProcessingEvents(2);
    }
    accept();
}

}  // namespace flvgrab::app
