// The main window: the address box, Analyze, the quality choice, the list of a channel or show
// page and its pop-up menu, the tools menu, the link to the project page and the explanation
// file.
#pragma once

#include <QMainWindow>
#include <QPointer>

class QComboBox;
class QMessageBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTreeWidget;

namespace flvgrab::app {

class OneKeyDownloadWindow;

class MainWindow : public QMainWindow {
    Q_OBJECT
  public:
    MainWindow();

    // What follows the window's creation: the skin is attached, then the splash is shown
    // modally; returns when the splash has closed.
    void Created(bool showSplash = true);

    // "分析": fetches the typed page on this thread and hands the work to a worker.
    void AnalyzePage();
    // "透明标签1": writes the explanation file into the program's folder and opens it.
    void WriteAndOpenExplanationFile();
    // "播放" and "取真实下载地址" of the list's pop-up menu.
    void PlaySelected();
    void ResolveSelected();
    // "一键批量下载", "视频合并工具": the tool windows, not modal.
    void OpenBatchWindow();
    void OpenMergeWindow();
    // "【更多精品软件】" and "更多精品软件": the About box, or the home page when the build names
    // one.
    void OpenMakerPage();
    // The About box (not modal): product, version, what it does, licence, where the
    // documentation is installed.
    QMessageBox* ShowAbout();

  signals:
    // The main window has closed: the program ends (main connects this to quit).
    void ProgramEnding();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Closing the main window ends the program. Work running in a tool window is named in a
    // question first; on yes it is stopped cleanly, and every other window closes.
    void closeEvent(QCloseEvent* event) override;

  private:
    QString SelectedAddress() const;
    OneKeyDownloadWindow* OpenOneKeyWindowAndResolve(const QString& pageAddress);
    void AppendListingRow(unsigned generation, const QString& title, const QString& address);

    QLineEdit* address_ = nullptr;    // "编辑框1"
    QPushButton* analyze_ = nullptr;  // "按钮1"
    QComboBox* quality_ = nullptr;    // "组合框1"
    QLabel* link_ = nullptr;          // "超级链接框1"
    QTreeWidget* list_ = nullptr;     // "超级列表框1"
    QLabel* explanation_ = nullptr;   // "透明标签1"
    QMenu* listMenu_ = nullptr;       // "菜单1"
    // Each Analyze clears the list; rows still coming from an earlier Analyze are dropped.
    unsigned listGeneration_ = 0;
};

// Ends the application's event loop once `window` has closed (main's wiring).
void EndProgramWhenClosed(MainWindow& window);

}  // namespace flvgrab::app
