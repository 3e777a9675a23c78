// The start-up splash: fades in, stays 3000 ms, fades out and closes itself.
#pragma once

#include <QDialog>

class QTimer;

namespace flvgrab::app {

class SplashWindow : public QDialog {
    Q_OBJECT
  public:
    SplashWindow();

    // Shows the splash modally and returns when it has closed.
    int Run();

  private:
    void FadeIn();
    void FadeOut();

    QTimer* timer_ = nullptr;  // "时钟1"
};

}  // namespace flvgrab::app
