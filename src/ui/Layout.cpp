/*
 * Turns each window's design into a table and the table into Qt widgets. The Make functions fill a
 * WindowLayout entry by entry; each public accessor builds its table once into a function-local
 * static and hands out a reference to it. BuildControls walks a table in order and, for each
 * entry, makes a widget through MakeWidget or a stopped QTimer, then gives it the entry's name,
 * style sheet and geometry. The window texts that are not control texts are defined at the end.
 */
#include "ui/Layout.h"

#include "site/Endpoints.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

namespace flvgrab::ui {

namespace {

// Fills only the fields every entry has; items, columns, checked, target and style keep their
// defaults until the caller sets them on the returned copy, as the combo box and list entries
// below do.
ControlLayout Control(const char* name, ControlKind kind, int left, int top, int width, int height,
                      const QString& text = {}) {
    ControlLayout control;
    control.name = QString::fromUtf8(name);
    control.kind = kind;
    control.left = left;
    control.top = top;
    control.width = width;
    control.height = height;
    control.text = text;
    return control;
}

// Zero geometry, because BuildControls turns timer entries into QTimer objects and never places
// them.
ControlLayout TimerControl(const char* name) {
    return Control(name, ControlKind::Timer, 0, 0, 0, 0);
}

// The literals in these tables are UTF-8 source text, so each one is decoded explicitly as UTF-8.
QString U(const char* utf8) {
    return QString::fromUtf8(utf8);
}

WindowLayout MakeMainWindow() {
    WindowLayout w;
    w.role = "MainWindow";
    w.width = 502;
    w.height = 305;
    // Adjacent string literals: both macros must expand to string literals for this to join into
    // one caption.
    w.caption = U(FLVGRAB_PRODUCT_NAME " " FLVGRAB_VERSION_TEXT);

    w.controls.append(Control("编辑框1", ControlKind::EditBox, 11, 10, 365, 20));
    w.controls.append(Control("按钮1", ControlKind::Button, 386, 7, 70, 25, U("分析")));
    w.controls.append(Control("标签2", ControlKind::Label, 16, 40, 96, 18, U("解析视频清晰度：")));
    ControlLayout quality = Control("组合框1", ControlKind::ComboBox, 120, 39, 88, 20);
    quality.items = {U("标清画质"), U("超清画质")};
    w.controls.append(quality);
    ControlLayout link =
        Control("超级链接框1", ControlKind::Hyperlink, 306, 39, 104, 19, U("【更多精品软件】"));
    link.target = U(MakerPage);
    w.controls.append(link);
    ControlLayout list = Control("超级列表框1", ControlKind::ListView, 7, 72, 481, 160);
    // Width 0 makes MakeWidget hide the second column, so it exists in the list without being
    // seen.
    list.columns = {{U("视频列表"), 440}, {U("地址"), 0}};
    w.controls.append(list);
    w.controls.append(Control("透明标签1", ControlKind::TransparentLabel, 371, 234, 112, 18,
                              U("查看3种解析说明")));

    // Aggregate order is name, title, items, inMenuBar; this menu and the one-key window's menu
    // have inMenuBar false.
    w.menus.append({U("菜单1"), U("菜单1"), {U("播放"), U("取真实下载地址")}, false});
    w.menus.append(
        {U("工具"), U("工具"), {U("一键批量下载"), U("视频合并工具"), U("更多精品软件")}, true});
    return w;
}

WindowLayout MakeSplashWindow() {
    WindowLayout w;
    w.role = "SplashWindow";
    w.width = 198;
    w.height = 185;
    // At -1,-1 with width 200 the first picture spans x from -1 to 199, covering the whole
    // 198-pixel width of the window with a pixel to spare on each side.
    w.controls.append(
        Control("图片框1", ControlKind::PictureBox, -1, -1, 200, 100, ":/splash/splash1.jpg"));
    w.controls.append(
        Control("图片框2", ControlKind::PictureBox, 23, 17, 154, 62, ":/splash/splash2.jpg"));
    w.controls.append(TimerControl("时钟1"));
    return w;
}

WindowLayout MakeOneKeyDownloadWindow() {
    WindowLayout w;
    w.role = "OneKeyDownloadWindow";
    w.width = 578;
    w.height = 286;
    w.caption = U("一键下载");

    ControlLayout list = Control("超级列表框1", ControlKind::ListView, 11, 7, 557, 130);
    list.columns = {{U("单击右键复制地址"), 400}, {U("下载状态"), 65}, {U("文件大小"), 60}};
    w.controls.append(list);
    w.controls.append(Control("进度条1", ControlKind::ProgressBar, 28, 152, 408, 18));
    // The transparent label lies over the progress bar (x 42 to 427 inside the bar's 28 to 436);
    // it comes later in the table, so BuildControls creates it later and Qt stacks it above the
    // bar.
    w.controls.append(
        Control("透明标签1", ControlKind::TransparentLabel, 42, 152, 385, 18, U("0")));
    w.controls.append(Control("按钮1", ControlKind::Button, 449, 149, 96, 24, U("下载所有文件")));
    ControlLayout join =
        Control("选择框1", ControlKind::CheckBox, 80, 176, 104, 18, U("自动合并视频"));
    join.checked = true;
    w.controls.append(join);
    ControlLayout remove =
        Control("选择框2", ControlKind::CheckBox, 240, 176, 128, 18, U("合并后删除源文件"));
    remove.checked = true;
    w.controls.append(remove);
    w.controls.append(
        Control("标签1", ControlKind::Label, 120, 198, 416, 72,
                U("必要说明：\r\n1.本视频由优酷网自动切割的多段小视频组合而成\r\n"
                  "2.状态说明，数值0为未操作,1为正在下载或下载完成\r\n"
                  "3.若程序自带的下载出错,请手动复制地址到浏览器下载(迅雷等一般无法下载)")));
    w.controls.append(TimerControl("时钟1"));
    w.controls.append(TimerControl("进度时钟"));

    w.menus.append({U("菜单a"), U("菜单a"), {U("复制选择地址"), U("导出所有地址")}, false});
    return w;
}

WindowLayout MakePlayWindow() {
    WindowLayout w;
    w.role = "PlayWindow";
    w.width = 731;
    w.height = 474;
    w.controls.append(Control("超文本浏览框1", ControlKind::HtmlView, 0, 0, 728, 448));
    return w;
}

WindowLayout MakeBatchWindow() {
    WindowLayout w;
    w.role = "BatchWindow";
    w.width = 821;
    w.height = 293;
    w.caption = U("批量视频一键下载+合并");

    w.controls.append(
        Control("标签1", ControlKind::Label, 16, 8, 176, 18, U("请输入优酷视频地址,一行一个")));
    // Starts with two example addresses on VideoPageHost, one per line, joined with CR LF like the
    // designer's other texts.
    w.controls.append(Control("编辑框1", ControlKind::MultiLineEditBox, 13, 32, 339, 128,
                              U("http://") + U(VideoPageHost) +
                                  U("/v_show/id_XNzM0MTI2NDM2.html\r\nhttp://") + U(VideoPageHost) +
                                  U("/v_show/id_XNzM3MzY0MjM2.html")));
    ControlLayout list = Control("超级列表框1", ControlKind::ListView, 359, 30, 449, 130);
    // The first column, width 0, is hidden; the three visible columns take 60 + 60 + 300 = 420
    // pixels of the 449-pixel list.
    list.columns = {
        {U("单击右键复制地址"), 0}, {U("下载状态"), 60}, {U("文件大小"), 60}, {U("下载路径"), 300}};
    w.controls.append(list);
    ControlLayout quality = Control("组合框1", ControlKind::ComboBox, 45, 176, 64, 20);
    quality.items = {U("标清"), U("超清")};
    w.controls.append(quality);
    w.controls.append(Control("进度条1", ControlKind::ProgressBar, 118, 177, 408, 18));
    w.controls.append(
        Control("透明标签1", ControlKind::TransparentLabel, 132, 177, 385, 18, U("0")));
    w.controls.append(Control("按钮1", ControlKind::Button, 530, 171, 96, 28, U("一键批量下载")));
    w.controls.append(Control(
        "标签2", ControlKind::Label, 112, 208, 680, 54,
        U("说明：\r\n"
          "1.本批量下载可能有时会出错,若出现某些错误。请关闭本窗口,在程序的主窗口逐个视频解析。\r\n"
          "2.点击下载后程序会自动下载+合并视频+删除原文件。下载目录为程序目录的down文件夹,"
          "建议每次下载文件时把旧的文件删除")));
    w.controls.append(TimerControl("时钟1"));
    w.controls.append(TimerControl("进度时钟"));
    return w;
}

WindowLayout MakeMergeWindow() {
    WindowLayout w;
    w.role = "MergeWindow";
    w.width = 544;
    w.height = 406;
    w.caption = U("Flv视频合并");

    w.controls.append(Control("标签1", ControlKind::Label, 9, 13, 50, 18, U("保存地址")));
    w.controls.append(Control("编辑框1", ControlKind::EditBox, 64, 12, 368, 20));
    w.controls.append(Control("按钮5", ControlKind::Button, 441, 9, 72, 24, U("修改")));
    w.controls.append(Control("按钮2", ControlKind::Button, 190, 40, 72, 24, U("上移选中")));
    w.controls.append(Control("按钮3", ControlKind::Button, 262, 40, 72, 24, U("下移选中")));
    w.controls.append(Control("按钮4", ControlKind::Button, 334, 40, 72, 24, U("删除全部")));
    ControlLayout list = Control("超级列表框1", ControlKind::ListView, 10, 70, 512, 270);
    list.columns = {{U("请把需要合并的文件拉进来"), 480}};
    w.controls.append(list);
    ControlLayout join =
        Control("按钮1", ControlKind::Button, 425, 344, 96, 32, U("按顺序合并全部"));
    // Seven characters in 96 pixels: the skin's side padding would cut the caption.
    join.style = U("padding-left: 2px; padding-right: 2px;");
    w.controls.append(join);
    w.controls.append(TimerControl("时钟1"));
    return w;
}

// Makes the widget for one entry without name or geometry, which BuildControls adds. Returns
// nullptr for HtmlView and Timer, which BuildControls skips or handles itself; the trailing return
// covers a kind value outside the enum.
QWidget* MakeWidget(QWidget* parent, const ControlLayout& control) {
    switch (control.kind) {
        case ControlKind::EditBox: {
            auto* edit = new QLineEdit(parent);
            edit->setText(control.text);
            return edit;
        }
        case ControlKind::MultiLineEditBox: {
            auto* edit = new QPlainTextEdit(parent);
            edit->setPlainText(control.text);
            edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
            return edit;
        }
        case ControlKind::Button:
            return new QPushButton(control.text, parent);
        case ControlKind::Label: {
            // The designer's texts break lines with CR LF; a label shows LF.
            QString shown = control.text;
            shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
            auto* label = new QLabel(shown, parent);
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            label->setWordWrap(true);
            return label;
        }
        case ControlKind::TransparentLabel: {
            auto* label = new QLabel(control.text, parent);
            // The three settings together keep the label from painting its own background, so
            // whatever lies under it shows through and only the text is drawn on top.
            label->setAttribute(Qt::WA_TranslucentBackground);
            label->setAutoFillBackground(false);
            label->setStyleSheet(QStringLiteral("background: transparent;"));
            label->setAlignment(Qt::AlignCenter);
            return label;
        }
        case ControlKind::ComboBox: {
            auto* combo = new QComboBox(parent);
            combo->setEditable(false);
            combo->addItems(control.items);
            // An empty item list leaves no selection (-1) instead of pointing at an item that does
            // not exist; otherwise the first item is selected, as ControlLayout::items says.
            combo->setCurrentIndex(control.items.isEmpty() ? -1 : 0);
            return combo;
        }
        case ControlKind::Hyperlink: {
            auto* link = new QLabel(parent);
            link->setTextFormat(Qt::RichText);
            // No target: the window decides what the link does (the href is only a marker).
            const QString href = control.target.isEmpty() ? QStringLiteral("#") : control.target;
            link->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                              .arg(href.toHtmlEscaped(), control.text.toHtmlEscaped()));
            // With external opening off, a click only emits the label's linkActivated signal with
            // the href, and the owning window decides what happens.
            link->setOpenExternalLinks(false);
            link->setTextInteractionFlags(Qt::LinksAccessibleByMouse |
                                          Qt::LinksAccessibleByKeyboard);
            link->setCursor(Qt::PointingHandCursor);
            link->setToolTip(control.target);
            return link;
        }
        case ControlKind::ListView: {
            auto* list = new QTreeWidget(parent);
            list->setRootIsDecorated(false);
            list->setUniformRowHeights(true);
            list->setItemsExpandable(false);
            list->setSelectionMode(QAbstractItemView::SingleSelection);
            list->setSelectionBehavior(QAbstractItemView::SelectRows);
            list->setContextMenuPolicy(Qt::CustomContextMenu);
            // Column count, headers and widths all come from control.columns in order; a hidden
            // column still counts, so the indexes of later columns do not shift.
            list->setColumnCount(static_cast<int>(control.columns.size()));
            QStringList headers;
            for (const Column& column : control.columns) headers << column.header;
            list->setHeaderLabels(headers);
            // Without stretching, the last column keeps its table width instead of growing to fill
            // the list.
            list->header()->setStretchLastSection(false);
            list->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
            for (int i = 0; i < control.columns.size(); ++i) {
                // Width 0 means hidden: the main window's second column stays in the list while
                // only the 440-pixel first column is seen.
                if (control.columns[i].width == 0) {
                    list->setColumnHidden(i, true);
                } else {
                    list->setColumnWidth(i, control.columns[i].width);
                }
            }
            return list;
        }
        case ControlKind::PictureBox: {
            auto* picture = new QLabel(parent);
            // The text field holds the picture's resource path; scaled contents then fit the image
            // to the entry's width and height.
            picture->setPixmap(QPixmap(control.text));
            picture->setScaledContents(true);
            return picture;
        }
        case ControlKind::ProgressBar: {
            auto* bar = new QProgressBar(parent);
            bar->setRange(0, 100);
            bar->setValue(0);
            bar->setTextVisible(false);
            return bar;
        }
        case ControlKind::CheckBox: {
            auto* box = new QCheckBox(control.text, parent);
            box->setChecked(control.checked);
            return box;
        }
        case ControlKind::HtmlView:
        case ControlKind::Timer:
            return nullptr;
    }
    return nullptr;
}

}  // namespace

// Built on the first call only; C++ initializes the local static once even with concurrent
// callers, and the reference stays valid until program exit. The other accessors below work the
// same way.
const WindowLayout& MainWindowLayout() {
    static const WindowLayout layout = MakeMainWindow();
    return layout;
}

const WindowLayout& SplashWindowLayout() {
    static const WindowLayout layout = MakeSplashWindow();
    return layout;
}

const WindowLayout& OneKeyDownloadWindowLayout() {
    static const WindowLayout layout = MakeOneKeyDownloadWindow();
    return layout;
}

const WindowLayout& PlayWindowLayout() {
    static const WindowLayout layout = MakePlayWindow();
    return layout;
}

const WindowLayout& BatchWindowLayout() {
    static const WindowLayout layout = MakeBatchWindow();
    return layout;
}

const WindowLayout& MergeWindowLayout() {
    static const WindowLayout layout = MakeMergeWindow();
    return layout;
}

// Entries are handled in table order, which is also the widgets' stacking order among siblings: a
// later entry is drawn above an earlier one where they overlap.
void BuildControls(QWidget* parent, QObject* timerOwner, const WindowLayout& layout) {
    for (const ControlLayout& control : layout.controls) {
        if (control.kind == ControlKind::Timer) {
            // The timer is only created and named, not started or connected; a window can find it
            // with findChild by the entry's name.
            auto* timer = new QTimer(timerOwner);
            timer->setObjectName(control.name);
            // A coarse timer may fire up to 5 % early; the windows' periods are promises.
            timer->setTimerType(Qt::PreciseTimer);
            continue;
        }
        QWidget* widget = MakeWidget(parent, control);
        if (widget == nullptr) continue;
        widget->setObjectName(control.name);
        // An empty style keeps the skin's look; a non-empty one, as the merge window's join button
        // has, is applied on top of it.
        if (!control.style.isEmpty()) widget->setStyleSheet(control.style);
        widget->setGeometry(control.left, control.top, control.width, control.height);
        // A child added to a parent that is already visible stays hidden until shown, so every
        // widget is shown explicitly.
        widget->show();
    }
}

namespace text {
const QString kMessageCaption = QString::fromUtf8("信息：");
const QString kPaidVideo = QString::fromUtf8("该视频为付费视频，无法解析或下载。");
const QString kDownloadFailed = QString::fromUtf8("下载失败！");
const QString kDownloadDone = QString::fromUtf8("完成,文件已下载到桌面");
const QString kPlayJoinedFile = QString::fromUtf8("播放");
const QString kOneKeyCaption = QString::fromUtf8("一键下载");
const QString kBatchJoinPhase = QString::fromUtf8("文件已下载完成，正在合并视频。");

// Fills %1 with the file count and %2 with the current file number: ProgressLine(3, 2) puts 3 in
// the first place and 2 in the second.
QString ProgressLine(int fileCount, int currentFileNumber) {
    return QString::fromUtf8("共%1个文件,正在下载第%2个文件").arg(fileCount).arg(currentFileNumber);
}

const QString kJoining = QString::fromUtf8("合并中...");
const QString kJoinDone = QString::fromUtf8("合并成功");
const QString kJoinFailed = QString::fromUtf8("合并失败，没有生成输出文件。");
const QString kJoinFileFilter = QString::fromUtf8("视频文件FLV (*.flv)");
const QString kJoinMp4Filter = QStringLiteral("MP4 (*.mp4)");
const QString kFolderMissing = QString::fromUtf8("文件夹不存在：\n%1");
const QString kAboutCaption = QString::fromUtf8("关于 " FLVGRAB_PRODUCT_NAME);
// Joined from adjacent literals around the product, version and licence macros; %1 is left for the
// caller to fill with the documentation location.
const QString kAboutText = QString::fromUtf8(
    FLVGRAB_PRODUCT_NAME
    " " FLVGRAB_VERSION_TEXT
    "\n\n"
    "把视频页面的地址经解析服务转换成各分段的下载地址，以最多五个并行连接下载各分段，"
    "再把它们合并成一个 FLV 文件。也能列出频道页和节目页的全部视频、批量下载、播放视频，"
    "以及按顺序合并任意 FLV 文件。\n\n"
    "许可证：" FLVGRAB_LICENSE
    "\n"
    "文档：%1");
const QString kReplaceQuestion = QString::fromUtf8("%1 已经存在。\n要替换它吗？");
const QString kJoinRunning = QString::fromUtf8("视频合并：%1");
const QString kOneKeyRunning = QString::fromUtf8("一键下载“%1”：第%2个文件，共%3个");
const QString kBatchResolving = QString::fromUtf8("批量下载：正在解析第%1行地址");
const QString kBatchRunning = QString::fromUtf8("批量下载：第%1个文件，共%2个");
const QString kBatchJoining = QString::fromUtf8("批量下载：正在合并视频");
const QString kQuitQuestion = QString::fromUtf8(
    "以下工作仍在进行：\n\n%1\n\n退出将停止这些工作：未下载完的文件保留已下载的部分，"
    "下次可以接着下载；正在合并的视频不会留下不完整的文件。\n\n确定要退出吗？");
const QString kBlankCaption = QString(QChar(0x200B));
}  // namespace text

}  // namespace flvgrab::ui
