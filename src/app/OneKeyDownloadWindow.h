// The segments of one resolved video: copy or export their addresses, or download them all
// into a folder on the desktop, join them and clean up (the one-key run). The run itself is the
// engine's (FolderRun names the folder and prepares the video; VideoDownload, Scheduler); the
// window steps it with its two timers, one file at a time, and shows and reports what it does.
// A video whose one row names a stream's playlist is the engine's stream: that row stands for
// all its pieces.
#pragma once

#include "app/RunningWork.h"
#include "app/SteppedRun.h"
#include "engine/FolderRun.h"
#include "engine/VideoRecord.h"

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <memory>

class QCheckBox;
class QLabel;
class QMenu;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QTimer;
class QTreeWidget;

namespace flvgrab::app {

class OneKeyDownloadWindow : public QWidget, public RunningWork {
    Q_OBJECT
  public:
    OneKeyDownloadWindow();
    ~OneKeyDownloadWindow() override;

    // What the resolution writes: the caption (the video's title), then one row per segment.
    void SetCaption(const QString& caption);
    void AppendSegment(const QString& address, const QString& state, const QString& displaySize);
    // The page and quality the rows were resolved from: they tell this video's own earlier
    // files from another video's of the same title.
    void SetSource(const QString& pageAddress, const QString& qualityDigit);

    // "下载所有文件".
    void StartRun();
    // "复制选择地址" and "导出所有地址" of the pop-up menu "菜单a".
    void CopySelectedAddress();
    void ExportAllAddresses();

    // Shows "完成,文件已下载到桌面"; OK closes the window if it is still open. With a joined
    // file, the message also offers to play it ("播放", which closes the window as well); a
    // note (why the file is not the MP4 asked for) goes below the text.
    // Returns the box shown.
    static QMessageBox* ShowClosingMessage(QPointer<OneKeyDownloadWindow> window,
                                           const std::filesystem::path& joined = {},
                                           const QString& note = {});

  protected:
    // Closing stops the running download; its partial file stays for the next start.
    void closeEvent(QCloseEvent* event) override;

    // A run that is under way, named by its video and file; stopping it keeps the running
    // file's partial work for a later run.
    QString RunningWorkDescription() const override;
    void StopRunningWork() override;

  private:
    void SequenceTick();  // "时钟1", 1000 ms
    void ProgressTick();  // "进度时钟", 100 ms
    // The video prepared on a worker (a stream's playlist is read first); its run starts.
    void Prepared(const FolderVideo& added);
    void Finish();

    QTreeWidget* list_ = nullptr;         // "超级列表框1"
    QProgressBar* bar_ = nullptr;         // "进度条1"
    QLabel* progressLine_ = nullptr;      // "透明标签1"
    QPushButton* downloadAll_ = nullptr;  // "按钮1"
    QCheckBox* autoJoin_ = nullptr;       // "选择框1"
    QCheckBox* deleteSources_ = nullptr;  // "选择框2"
    QTimer* sequenceTimer_ = nullptr;     // "时钟1"
    QTimer* progressTimer_ = nullptr;     // "进度时钟"
    QMenu* menu_ = nullptr;               // "菜单a"

    VideoIdentity source_;
    std::string formatProblem_;  // the settings file's [output] format did not read: FLV
    std::shared_ptr<VideoDownload> video_;
    std::unique_ptr<SteppedRun> run_;
    bool preparing_ = false;  // the video is being prepared on a worker
    bool closed_ = false;
};

}  // namespace flvgrab::app
