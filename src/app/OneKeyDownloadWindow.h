// The segments of one resolved video: copy or export their addresses, or download them all
// into a folder on the desktop, join them and clean up (the one-key run).
#pragma once

#include "app/RunningWork.h"
#include "tools/OneKeyRun.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QTimer;
class QTreeWidget;

namespace flvgrab {
class FileTransfer;
}

namespace flvgrab::app {

class OneKeyDownloadWindow : public QWidget, public RunningWork {
    Q_OBJECT
  public:
    OneKeyDownloadWindow();
    ~OneKeyDownloadWindow() override;

    // What the resolution writes: the caption (the video's title), then one row per segment.
    void SetCaption(const QString& caption);
    void AppendSegment(const QString& address, const QString& state, const QString& displaySize);

    // "下载所有文件".
    void StartRun();
    // "复制选择地址" and "导出所有地址" of the pop-up menu "菜单a".
    void CopySelectedAddress();
    void ExportAllAddresses();

    const OneKeyRun* Run() const { return run_ ? &*run_ : nullptr; }

    // A run that is under way, named by its video and file; stopping it keeps the running
    // file's partial work for a later run.
    QString RunningWorkDescription() const override;
    void StopRunningWork() override;

  private:
    void SequenceTick();  // "时钟1", 1000 ms
    void ProgressTick();  // "进度时钟", 100 ms
    void Finish();
    void ShowClosingMessage();
    // Shows "完成,文件已下载到桌面"; OK closes the window if it is still open. With a joined
    // file, the message also offers to play it ("播放", which closes the window as well).
    static void ShowClosingMessage(QPointer<OneKeyDownloadWindow> window,
                                   const std::filesystem::path& joined = {});

    QTreeWidget* list_ = nullptr;         // "超级列表框1"
    QProgressBar* bar_ = nullptr;         // "进度条1"
    QLabel* progressLine_ = nullptr;      // "透明标签1"
    QPushButton* downloadAll_ = nullptr;  // "按钮1"
    QCheckBox* autoMerge_ = nullptr;      // "选择框1"
    QCheckBox* deleteSources_ = nullptr;  // "选择框2"
    QTimer* sequenceTimer_ = nullptr;     // "时钟1"
    QTimer* progressTimer_ = nullptr;     // "进度时钟"
    QMenu* menu_ = nullptr;               // "菜单a"

    std::optional<OneKeyRun> run_;
    std::shared_ptr<FileTransfer> job_;  // the download that runs now
};

}  // namespace flvgrab::app
