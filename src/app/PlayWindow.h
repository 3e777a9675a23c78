// Shows the video site's embeddable player for one listed video.
#pragma once

#include <QUrl>
#include <QWidget>

class QWebEngineView;

namespace flvgrab::app {

class PlayWindow : public QWidget {
    Q_OBJECT
  public:
    PlayWindow();

    // Points the view at the player of the video whose page address this is.
    void Play(const QString& pageAddress);
    // The address the view was last told to show.
    QUrl PlayerAddress() const { return playerAddress_; }

  private:
    QWebEngineView* view_ = nullptr;  // "超文本浏览框1"
    QUrl playerAddress_;
};

}  // namespace flvgrab::app
