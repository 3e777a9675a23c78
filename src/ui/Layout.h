// Window layouts: every control of a window with its designer name (the Qt object name), kind,
// place and starting text, and the windows' own texts. Windows build themselves from these
// tables, and tests find controls by the same names.
//
// Places are the designer's; sizes are made to hold their whole text in the skin's font (Noto
// Sans CJK at 12 px, whose lines are 18 px high): one-line labels and check boxes are 18 px
// high, and the notes of the one-key and batch windows as many lines as their text takes.
// tests/app/layout_test.cpp measures every table against the skin.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace flvgrab::ui {

enum class ControlKind {
    EditBox,           // single-line edit box
    MultiLineEditBox,  // multi-line, vertical scroll bar
    Button,
    Label,
    TransparentLabel,  // drawn over what lies below it
    ComboBox,          // drop-down list, not editable
    Hyperlink,
    ListView,  // report style: columns with headers
    PictureBox,
    ProgressBar,  // range 0 to 100
    CheckBox,
    HtmlView,  // created by the window itself (it needs the browser engine)
    Timer,     // not shown; a QTimer child, stopped
};

struct Column {
    QString header;
    int width = 0;  // 0: not visible
};

struct ControlLayout {
    QString name;
    ControlKind kind;
    int left = 0, top = 0, width = 0, height = 0;
    QString text;           // caption, label text, edit text, link text, picture resource
    QStringList items;      // drop-down items (the first selected)
    QList<Column> columns;  // list view columns
    bool checked = false;   // check boxes
    QString target;         // hyperlink target
    QString style;          // the control's own style sheet, on top of the skin
};

struct MenuLayout {
    QString name;  // object name of the QMenu
    QString title;
    QStringList items;  // texts of its items, in order
    bool inMenuBar = true;
};

struct WindowLayout {
    QString role;  // object name of the window ("MainWindow" ...)
    int left = 50, top = 50, width = 0, height = 0;
    QString caption;
    QList<ControlLayout> controls;
    QList<MenuLayout> menus;
};

const WindowLayout& MainWindowLayout();
const WindowLayout& SplashWindowLayout();
const WindowLayout& OneKeyDownloadWindowLayout();
const WindowLayout& PlayWindowLayout();
const WindowLayout& BatchWindowLayout();
const WindowLayout& MergeWindowLayout();

// Creates every control of the table on `parent` at its place, and every timer as a stopped
// QTimer child of `timerOwner`. HtmlView entries are skipped (the window makes its own view).
void BuildControls(QWidget* parent, QObject* timerOwner, const WindowLayout& layout);

// Window texts that are not control texts.
namespace text {
extern const QString kMessageCaption;                        // "信息："
extern const QString kPaidVideo;                             // paid-video message
extern const QString kDownloadFailed;                        // "下载失败！"
extern const QString kDownloadDone;                          // "完成,文件已下载到桌面"
extern const QString kPlayJoinedFile;                        // "播放": button of kDownloadDone
extern const QString kOneKeyCaption;                         // "一键下载"
QString ProgressLine(int fileCount, int currentFileNumber);  // 共N个文件,正在下载第i个文件
extern const QString kBatchJoinPhase;   // "文件已下载完成，正在合并视频。"
extern const QString kJoining;          // the join button while a join runs: "合并中..."
extern const QString kJoinDone;         // "合并成功"
extern const QString kJoinFailed;       // first line of the box when a join made no file
extern const QString kJoinFileFilter;   // the save dialog's first filter: FLV video files
extern const QString kJoinMp4Filter;    // its second: "MP4 (*.mp4)"
extern const QString kFolderMissing;    // the save dialog's folder does not exist
extern const QString kAboutCaption;     // "关于 FlvGrab"
extern const QString kAboutText;        // name, version, what it does, licence; %1: the docs
extern const QString kReplaceQuestion;  // the join's output exists: replace it? (%1: the file)
extern const QString kJoinRunning;      // a running join, named by its output (%1)
extern const QString kOneKeyRunning;    // a one-key download: %1 title, %2 file i, %3 of N
extern const QString kBatchResolving;   // a batch resolving its line %1
extern const QString kBatchRunning;     // a batch downloading file %1 of %2
extern const QString kBatchJoining;     // a batch joining its videos
extern const QString kQuitQuestion;     // closing the main window while work runs (%1: the list)
// A caption that shows nothing (a zero-width space): the caption of a window that has none,
// since the platform puts the program's name into an empty one.
extern const QString kBlankCaption;
}  // namespace text

}  // namespace flvgrab::ui
