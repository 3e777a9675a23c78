// Joins any FLV files into one: the user drops them on the list, orders them, picks the output
// and presses one button; the joiner runs in the background while a timer looks for the output.
#pragma once

#include "app/RunningWork.h"
#include "join/JoinWatch.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <optional>

class QFileDialog;
class QLineEdit;
class QPushButton;
class QTimer;
class QTreeWidget;

namespace flvgrab::app {

class MergeWindow : public QWidget, public RunningWork {
    Q_OBJECT
  public:
    MergeWindow();
    ~MergeWindow() override;

    // Files dropped on the list, in the order the drop lists them: each becomes the new top row.
    void AddDroppedFiles(const QStringList& paths);
    // "上移选中", "下移选中", "删除全部".
    void MoveSelectedUp();
    void MoveSelectedDown();
    void RemoveAll();
    // "修改": the save dialog, not blocking; a confirmed file name goes into the output box.
    void ChooseOutput();
    // "按顺序合并全部". An output that exists already is replaced only after the user says so
    // (unless the save dialog has just asked about that very name).
    void StartJoin();

    bool Joining() const { return join_.has_value(); }

    // A running join, named by its output; stopping it leaves no half-written output.
    QString RunningWorkDescription() const override;
    void StopRunningWork() override;

  private:
    void PollTick();  // "时钟1", 500 ms
    void EndJoin();
    int SelectedRow() const;
    void SwapRows(int row, int other);

    QLineEdit* output_ = nullptr;        // "编辑框1"
    QPushButton* change_ = nullptr;      // "按钮5"
    QPushButton* up_ = nullptr;          // "按钮2"
    QPushButton* down_ = nullptr;        // "按钮3"
    QPushButton* removeAll_ = nullptr;   // "按钮4"
    QTreeWidget* list_ = nullptr;        // "超级列表框1"
    QPushButton* joinButton_ = nullptr;  // "按钮1"
    QTimer* pollTimer_ = nullptr;        // "时钟1"
    QFileDialog* saveDialog_ = nullptr;  // "通用对话框1", made when first needed
    QString joinCaption_;
    // The name whose replacement the save dialog confirmed; good for the next join only.
    QString replaceConfirmed_;

    std::optional<JoinWatch> join_;
};

// Makes the main window's "视频合并工具" open a MergeWindow.
void RegisterMergeWindow();

}  // namespace flvgrab::app
