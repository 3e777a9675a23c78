// The main window, the splash and the one-key window without any server: controls at their
// places, menus, the explanation file, copy and export.
#include "AppTestSupport.h"
#include "WindowSuiteFixture.h"

#include "app/BrowserNetwork.h"
#include "app/CommandLine.h"
#include "app/MainWindow.h"
#include "app/OneKeyDownloadWindow.h"
#include "app/ServiceInForce.h"
#include "app/SplashWindow.h"
#include "app/WorkerThreads.h"
#include "files/AppFiles.h"
#include "files/Folders.h"
#include "site/Endpoints.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

using namespace flvgrab;
using namespace flvgrab::apptest;

namespace {

// One control to find by name: its geometry in its parent's coordinates, and its text when one is
// given.
struct Expected {
    const char* name;
    QRect place;
    const char* text;  // nullptr: not checked
};

// Unlike ShownText in the layout test, a label's text comes back as set, markup included, so link
// labels are compared with contains.
QString TextOf(QWidget* widget) {
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
    if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) return edit->text();
    return {};
}

// findChild searches the whole widget tree, so a control nested below the given widget is still
// found. Its geometry, though, is relative to its own parent.
void CheckControls(QWidget* window, const QList<Expected>& expected) {
    for (const Expected& e : expected) {
        auto* widget = window->findChild<QWidget*>(QString::fromUtf8(e.name));
        QVERIFY2(widget != nullptr, e.name);
        QCOMPARE(widget->geometry(), e.place);
        if (e.text != nullptr) QCOMPARE(TextOf(widget), QString::fromUtf8(e.text));
    }
}

QStringList ItemTexts(QMenu* menu) {
    QStringList texts;
    for (QAction* action : menu->actions()) texts << action->text();
    return texts;
}

// Gives the first action whose text equals the given text exactly, or nullptr when none does.
QAction* Item(QMenu* menu, const char* text) {
    for (QAction* action : menu->actions()) {
        if (action->text() == QString::fromUtf8(text)) return action;
    }
    return nullptr;
}

}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() { fixture_.StartSuite(); }
    void init() { fixture_.StartTest(); }
    void cleanup() { fixture_.EndTest(); }
    void cleanupTestCase() { fixture_.EndSuite(); }

    void mainWindowControlsAtTheirPlaces();
    void mainWindowMenus();
    void linkAndMenuShowTheAboutBoxOrTheHomePage();
    void explanationFileIsWrittenAndOpenedOnEveryClick();
    void analyzeWithEmptyAddressClearsTheListAndOpensNothing();
    void splashFadesInStaysThreeSecondsAndClosesItself();
    void oneKeyWindowStartsEmptyWithItsNote();
    void copyTakesTheSelectedAddressOrNothing();
    void exportWritesEveryAddressWithABlankLineAndOpensIt();
    void downloadAllOnEmptyListOnlyDisablesTheButton();
    void connectToBecomesTheBrowserEnginesHostRules();
    void optionsAreReadAndQtsOwnPassThrough();

  private:
    // No server: nothing here reaches the network.
    WindowSuiteFixture fixture_{{.sitesim = false}};
};

// The places are given relative to the central widget, so the menu bar's height is not part of
// them.
void MainWindowTest::mainWindowControlsAtTheirPlaces() {
    app::MainWindow window;
    window.show();
    QCOMPARE(window.windowTitle(), QStringLiteral("FlvGrab 3.1"));
    QCOMPARE(window.size(), QSize(502, 305));
    CheckControls(window.centralWidget(), {
                                              {"编辑框1", {11, 10, 365, 20}, ""},
                                              {"按钮1", {386, 7, 70, 25}, "分析"},
                                              {"标签2", {16, 40, 96, 18}, "解析视频清晰度："},
                                              {"组合框1", {120, 39, 88, 20}, nullptr},
                                              {"超级链接框1", {306, 39, 104, 19}, nullptr},
                                              {"超级列表框1", {7, 72, 481, 160}, nullptr},
                                              {"透明标签1", {371, 234, 112, 18}, "查看3种解析说明"},
                                          });
    auto* quality = window.findChild<QComboBox*>(QStringLiteral("组合框1"));
    QCOMPARE(quality->count(), 2);
    QCOMPARE(quality->itemText(0), QStringLiteral("标清画质"));
    QCOMPARE(quality->itemText(1), QStringLiteral("超清画质"));
    // Index 0 selects the first quality when the window opens.
    QCOMPARE(quality->currentIndex(), 0);
    QVERIFY(!quality->isEditable());
    auto* link = window.findChild<QLabel*>(QStringLiteral("超级链接框1"));
    QVERIFY(link->text().contains(QStringLiteral("【更多精品软件】")));
    auto* list = window.findChild<QTreeWidget*>(QStringLiteral("超级列表框1"));
    QCOMPARE(list->columnCount(), 2);
    QCOMPARE(list->headerItem()->text(0), QStringLiteral("视频列表"));
    QCOMPARE(list->headerItem()->text(1), QStringLiteral("地址"));
    // Column 1 holds each video's address and is hidden, so the list shows only column 0, which is
    // 440 px wide.
    QCOMPARE(list->columnWidth(0), 440);
    QVERIFY(list->isColumnHidden(1));
}

void MainWindowTest::mainWindowMenus() {
    app::MainWindow window;
    window.show();
    // The pop-up menu is not in the menu bar; "工具" is, with its three items in order.
    QStringList bar;
    for (QAction* action : window.menuBar()->actions()) bar << action->text();
    // The list holds one entry, so a second menu added to the bar would fail this comparison.
    QCOMPARE(bar, QStringList{QStringLiteral("工具")});
    auto* popup = window.findChild<QMenu*>(QStringLiteral("菜单1"));
    QVERIFY(popup != nullptr);
    QCOMPARE(ItemTexts(popup),
             (QStringList{QStringLiteral("播放"), QStringLiteral("取真实下载地址")}));
    auto* tools = window.findChild<QMenu*>(QStringLiteral("工具"));
    QCOMPARE(ItemTexts(tools),
             (QStringList{QStringLiteral("一键批量下载"), QStringLiteral("视频合并工具"),
                          QStringLiteral("更多精品软件")}));
    // A right click in the list pops the menu up.
    auto* list = window.findChild<QTreeWidget*>(QStringLiteral("超级列表框1"));
    // The signal is emitted as a right click would emit it. The menu appearing shows that the
    // window reacts to it.
    emit list->customContextMenuRequested(QPoint(20, 20));
    QTRY_VERIFY(popup->isVisible());
    // The menu is closed so it does not stay open into later tests.
    popup->close();
}

void MainWindowTest::linkAndMenuShowTheAboutBoxOrTheHomePage() {
    OpenedUrls opened;
    app::MainWindow window;
    window.show();
    auto* link = window.findChild<QLabel*>(QStringLiteral("超级链接框1"));
    // The link is activated with its whole text as the link, so any link string takes the same
    // path.
    emit link->linkActivated(link->text());
    Item(window.findChild<QMenu*>(QStringLiteral("工具")), "更多精品软件")->trigger();
    // MakerPage is fixed when the program is built. Each of the two branches below checks one kind
    // of build.
    const QString homePage = QString::fromUtf8(MakerPage);
    if (!homePage.isEmpty()) {
        // A build that names a real home page opens it, from both.
        QCOMPARE(opened.urls().size(), 2);
        QCOMPARE(opened.urls().at(0), QUrl(homePage));
        QCOMPARE(opened.urls().at(1), opened.urls().at(0));
        return;
    }
    // Without one nothing is opened (no made-up host): both show the About box.
    QVERIFY(opened.urls().isEmpty());
    QList<QMessageBox*> boxes;
    for (QMessageBox* box : MessageBoxes()) {
        // Boxes are picked out by object name. One About box per trigger gives two boxes.
        if (box->objectName() == QStringLiteral("AboutBox")) boxes << box;
    }
    QCOMPARE(boxes.size(), 2);
    const QString text = boxes.first()->text();
    QCOMPARE(boxes.first()->windowTitle(), QStringLiteral("关于 FlvGrab"));
    for (const QString& part : {QStringLiteral("FlvGrab 3.1"), QStringLiteral("FLV"),
                                QStringLiteral("许可证："), QStringLiteral("文档："),
                                FromNative(DocumentationFolder(
                                    ExecutableFolder())) /* where the README is installed */}) {
        QVERIFY2(text.contains(part), qPrintable(part + QStringLiteral(" in:\n") + text));
    }
    // The documentation folder is located relative to the executable's folder and ends in
    // share/doc/flvgrab.
    QVERIFY(DocumentationFolder(ExecutableFolder()).string().ends_with("share/doc/flvgrab"));
    CloseAllMessageBoxes();
}

void MainWindowTest::explanationFileIsWrittenAndOpenedOnEveryClick() {
    OpenedUrls opened;
    app::MainWindow window;
    window.show();
    const std::filesystem::path file = ProgramFolder() / kExplanationFileName;
    // The file is removed first, so its presence afterwards shows that the click wrote it.
    std::filesystem::remove(file);
    auto* label = window.findChild<QLabel*>(QStringLiteral("透明标签1"));
    QTest::mouseClick(label, Qt::LeftButton);

    // Code page 936, CR LF between lines, 33 spaces and no line break at the end.
    const QByteArray expected =
        QByteArray::fromHex("b1beb3ccd0f2d6a7b3d634d6d6bde2cef6") + "\r\n" +
        QByteArray::fromHex("a2d9b5a5d2bbc6d5cda8cad3c6b5bde2cef62cc8e7") +
        "http://v.youku.com/v_show/id_***.html\r\n" +
        QByteArray::fromHex("a2dab8f6c8cbc6b5b5c0d6f7d2b3cbf9d3d0cad3c6b52cc8e7") +
        "http://i.youku.com/****\r\n" +
        QByteArray::fromHex("a2dbc1acd0f8bee7bbf2c6e4cbfbb5c8b6e0b8f6cad3c6b5b5c4d6f7d2b32cc8e7") +
        "http://www.youku.com/show_page/id_***.html\r\n\r\n\r\n" +
        QByteArray::fromHex(
            "b1b8d7a2a3bac7ebbea1c1bfcab9d3c3c8e7d2d4c9cfb5c4d7eebcf2b8f1cabd2cc6e4cbfbb6e0d3e0d7d6"
            "b7fbc7ebc9beb3fda1a3") +
        "\r\n\r\n" + QByteArray(33, ' ');
    // The file is compared byte for byte, so a change of encoding, line ending or trailing spaces
    // fails.
    QCOMPARE(ReadFile(file), expected);
    QCOMPARE(opened.urls().size(), 1);
    QCOMPARE(opened.urls().at(0), QUrl::fromLocalFile(FromNative(file)));

    // Edited by the user, then clicked again: written afresh.
    QFile edit(FromNative(file));
    QVERIFY(edit.open(QIODevice::Append));
    edit.write("edited");
    edit.close();
    QTest::mouseClick(label, Qt::LeftButton);
    // The user's "edited" line is gone, so each click rewrites the file rather than appending to
    // it.
    QCOMPARE(ReadFile(file), expected);
    QCOMPARE(opened.urls().size(), 2);
    // A right click does nothing.
    QTest::mouseClick(label, Qt::RightButton);
    QCOMPARE(opened.urls().size(), 2);
}

void MainWindowTest::analyzeWithEmptyAddressClearsTheListAndOpensNothing() {
    app::MainWindow window;
    window.show();
    auto* list = window.findChild<QTreeWidget*>(QStringLiteral("超级列表框1"));
    // An old row is placed in the list so the test can see the click clear it.
    new QTreeWidgetItem(
        list, {QStringLiteral("old"), QStringLiteral("http://v.youku.com/v_show/id_x.html")});
    const int windowsBefore = QApplication::topLevelWidgets().size();
    QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("按钮1")), Qt::LeftButton);
    QCOMPARE(list->topLevelItemCount(), 0);
    // After a short wait the list is checked again, so a late reply that refilled the list would
    // fail.
    QTest::qWait(200);
    QCOMPARE(list->topLevelItemCount(), 0);
    QVERIFY(MessageBoxes().isEmpty());
    QVERIFY(TopLevels(QStringLiteral("OneKeyDownloadWindow")).isEmpty());
    // The same count of top-level widgets means the click opened no window, not even a hidden one.
    QCOMPARE(QApplication::topLevelWidgets().size(), windowsBefore);
    app::JoinWorkers();
}

void MainWindowTest::splashFadesInStaysThreeSecondsAndClosesItself() {
    app::MainWindow window;
    bool mainVisibleDuringSplash = true;
    double opacityDuringSplash = 0;
    int heightDuringSplash = 0;
    // The timer fires while Created below is still waiting for the splash, at about half of its
    // three seconds.
    QTimer::singleShot(1500, [&] {
        QWidget* splash = LastTopLevel<QWidget>(QStringLiteral("SplashWindow"));
        // If no splash is found, the sampled values keep their defaults, so the height comparison
        // of 0 with 98 fails further down.
        if (splash == nullptr) return;
        opacityDuringSplash = splash->windowOpacity();
        heightDuringSplash = splash->height();
        mainVisibleDuringSplash = window.isVisible();
        QCOMPARE(QApplication::activeModalWidget(), splash);
        auto* picture = splash->findChild<QLabel*>(QStringLiteral("图片框1"));
        QVERIFY(picture != nullptr && !picture->pixmap().isNull());
    });
    QElapsedTimer clock;
    clock.start();
    window.Created();  // returns once the splash has closed
    const qint64 elapsed = clock.elapsed();
    // Elapsed time must be at least the splash's three seconds, with an upper bound of 10 s as
    // slack for slow machines.
    QVERIFY2(elapsed >= 3000 && elapsed < 10000, QByteArray::number(elapsed));
    QCOMPARE(heightDuringSplash, 98);
    // The opacity 221/255 is about 0.867, checked to within 0.01.
    QVERIFY(qAbs(opacityDuringSplash - 221 / 255.0) < 0.01);
    QVERIFY(!mainVisibleDuringSplash);
    QVERIFY(TopLevels(QStringLiteral("SplashWindow")).isEmpty());
}

void MainWindowTest::oneKeyWindowStartsEmptyWithItsNote() {
    auto* window = new app::OneKeyDownloadWindow();
    window->show();
    QCOMPARE(window->windowTitle(), QStringLiteral("一键下载"));
    QCOMPARE(window->size(), QSize(578, 286));
    // These places are relative to the window itself, which has no central widget to measure from.
    CheckControls(window,
                  {
                      {"超级列表框1", {11, 7, 557, 130}, nullptr},
                      {"进度条1", {28, 152, 408, 18}, nullptr},
                      {"透明标签1", {42, 152, 385, 18}, "0"},
                      {"按钮1", {449, 149, 96, 24}, "下载所有文件"},
                      {"选择框1", {80, 176, 104, 18}, "自动合并视频"},
                      {"选择框2", {240, 176, 128, 18}, "合并后删除源文件"},
                      {"标签1",
                       {120, 198, 416, 72},
                       "必要说明：\n1.本视频由优酷网自动切割的多段小视频组合而成\n"
                       "2.状态说明，数值0为未操作,1为正在下载或下载完成\n"
                       "3.若程序自带的下载出错,请手动复制地址到浏览器下载(迅雷等一般无法下载)"},
                  });
    auto* list = window->findChild<QTreeWidget*>(QStringLiteral("超级列表框1"));
    QCOMPARE(list->topLevelItemCount(), 0);
    QCOMPARE(list->headerItem()->text(0), QStringLiteral("单击右键复制地址"));
    QCOMPARE(list->headerItem()->text(1), QStringLiteral("下载状态"));
    QCOMPARE(list->headerItem()->text(2), QStringLiteral("文件大小"));
    QCOMPARE(list->columnWidth(0), 400);
    QCOMPARE(list->columnWidth(1), 65);
    QCOMPARE(list->columnWidth(2), 60);
    auto* bar = window->findChild<QProgressBar*>(QStringLiteral("进度条1"));
    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 100);
    QCOMPARE(bar->value(), 0);
    QVERIFY(window->findChild<QCheckBox*>(QStringLiteral("选择框1"))->isChecked());
    QVERIFY(window->findChild<QCheckBox*>(QStringLiteral("选择框2"))->isChecked());
    QVERIFY(window->findChild<QPushButton*>(QStringLiteral("按钮1"))->isEnabled());
    // Both timers stay idle until a download starts.
    QVERIFY(!window->findChild<QTimer*>(QStringLiteral("时钟1"))->isActive());
    QVERIFY(!window->findChild<QTimer*>(QStringLiteral("进度时钟"))->isActive());
    auto* menu = window->findChild<QMenu*>(QStringLiteral("菜单a"));
    QCOMPARE(ItemTexts(menu),
             (QStringList{QStringLiteral("复制选择地址"), QStringLiteral("导出所有地址")}));
    emit list->customContextMenuRequested(QPoint(10, 10));
    QTRY_VERIFY(menu->isVisible());
    menu->close();
    window->close();
}

void MainWindowTest::copyTakesTheSelectedAddressOrNothing() {
    auto* window = new app::OneKeyDownloadWindow();
    window->show();
    window->AppendSegment(QStringLiteral("http://f/a.flv"), QStringLiteral("0"),
                          QStringLiteral("1.2M"));
    window->AppendSegment(QStringLiteral("http://f/b.flv"), QStringLiteral("0"),
                          QStringLiteral("3.4M"));
    auto* menu = window->findChild<QMenu*>(QStringLiteral("菜单a"));
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    Item(menu, "复制选择地址")->trigger();
    // With no row selected, copying empties the clipboard rather than leaving "before" in it.
    QCOMPARE(QGuiApplication::clipboard()->text(), QString());

    auto* list = window->findChild<QTreeWidget*>(QStringLiteral("超级列表框1"));
    list->setCurrentItem(list->topLevelItem(1));
    Item(menu, "复制选择地址")->trigger();
    // The second row is selected, so its address is copied, not the first one's.
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("http://f/b.flv"));
    window->close();
}

void MainWindowTest::exportWritesEveryAddressWithABlankLineAndOpensIt() {
    OpenedUrls opened;
    const std::filesystem::path file = ProgramFolder() / kExportedAddressFileName;
    auto* window = new app::OneKeyDownloadWindow();
    window->show();
    auto* menu = window->findChild<QMenu*>(QStringLiteral("菜单a"));

    // An empty list writes an empty file, and opens it.
    Item(menu, "导出所有地址")->trigger();
    // Even an empty list creates the file, and that empty file is opened.
    QVERIFY(std::filesystem::exists(file));
    QCOMPARE(ReadFile(file), QByteArray());
    QCOMPARE(opened.urls().size(), 1);
    QCOMPARE(opened.urls().at(0), QUrl::fromLocalFile(FromNative(file)));

    window->AppendSegment(QStringLiteral("http://f/a!.flv?x=1"), QStringLiteral("0"),
                          QStringLiteral("1"));
    window->AppendSegment(QStringLiteral("http://f/b.flv"), QStringLiteral("0"),
                          QStringLiteral("2"));
    Item(menu, "导出所有地址")->trigger();
    // Each address is followed by CR LF twice, and characters such as '!' and '?' are written
    // unchanged.
    QCOMPARE(ReadFile(file), QByteArray("http://f/a!.flv?x=1\r\n\r\nhttp://f/b.flv\r\n\r\n"));
    QCOMPARE(opened.urls().size(), 2);
    window->close();
}

void MainWindowTest::downloadAllOnEmptyListOnlyDisablesTheButton() {
    IsolatedHome home;
    auto* window = new app::OneKeyDownloadWindow();
    // The QPointer becomes null if the window is deleted, so the check below shows that the click
    // did not close and delete it.
    QPointer<QWidget> alive(window);
    window->show();
    auto* button = window->findChild<QPushButton*>(QStringLiteral("按钮1"));
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(!button->isEnabled());
    QTest::qWait(2200);  // two ticks of the sequencing timer
    QVERIFY(alive);
    QVERIFY(window->isVisible());
    QVERIFY(MessageBoxes().isEmpty());
    QVERIFY(!window->findChild<QTimer*>(QStringLiteral("进度时钟"))->isActive());
    // The progress label keeps its starting "0", so no segment was counted.
    QCOMPARE(window->findChild<QLabel*>(QStringLiteral("透明标签1"))->text(), QStringLiteral("0"));
    window->close();
}

void MainWindowTest::connectToBecomesTheBrowserEnginesHostRules() {
    struct Case {
        std::vector<std::string> connectTo;
        std::string rules;
    } cases[] = {
        {{"::127.0.0.1:8080"}, "MAP * 127.0.0.1:8080"},
        {{"player.youku.com:80:127.0.0.1:9"}, "MAP player.youku.com:80 127.0.0.1:9"},
        {{"v.youku.com::other.host:"}, "MAP v.youku.com other.host"},
        {{"a::b:1", "c:2:d:3"}, "MAP a b:1,MAP c:2 d:3"},
        // No target host, or not four parts: nothing the engine could follow.
        {{"x:1::2", "bad"}, ""},
        {{}, ""},
    };
    for (const Case& c : cases) QCOMPARE(app::HostResolverRules(c.connectTo), c.rules);
}

void MainWindowTest::optionsAreReadAndQtsOwnPassThrough() {
    std::vector<std::string> words = {"flvgrab",          "-platform",      "offscreen",
                                      "--connect-to",     "::127.0.0.1:1",  "--connect-to",
                                      "h:80:127.0.0.1:2", "--service-host", "svc.local:81",
                                      "--service-token",  "secret"};
    std::vector<char*> argv;
    // data() gives a writable char* into each string. The strings in words must outlive argv.
    for (std::string& word : words) argv.push_back(word.data());
    ProgramOptions options;
    int exitCode = -1;
    // "-platform offscreen" is Qt's own option. It is accepted and left for Qt, while the three
    // options after it are parsed into options.
    QVERIFY(app::ParseOptions(static_cast<int>(argv.size()), argv.data(), options, exitCode));
    QCOMPARE(exitCode, 0);
    QCOMPARE(options.connectTo, (std::vector<std::string>{"::127.0.0.1:1", "h:80:127.0.0.1:2"}));
    QCOMPARE(options.serviceHost, std::string("svc.local:81"));
    QCOMPARE(options.serviceToken, std::string("secret"));

    // The command line wins over the settings file and the built-in defaults.
    IsolatedHome home;
    // An IsolatedHome is in place, so CurrentServiceSettings reads from an isolated home and not
    // the user's own settings.
    app::ApplyOptions(options);
    const ServiceSettings settings = app::CurrentServiceSettings();
    QCOMPARE(settings.host, std::string("svc.local:81"));
    QCOMPARE(settings.token, std::string("secret"));
    // Empty options bring back the defaults.
    app::ApplyOptions({});
    QCOMPARE(app::CurrentServiceSettings(), DefaultServiceSettings());

    std::vector<std::string> bad = {"flvgrab", "--connect-to"};
    std::vector<char*> badArgv;
    for (std::string& word : bad) badArgv.push_back(word.data());
    ProgramOptions ignored;
    QVERIFY(
        !app::ParseOptions(static_cast<int>(badArgv.size()), badArgv.data(), ignored, exitCode));
    // A --connect-to with no value makes parsing fail and sets a nonzero exit code.
    QVERIFY(exitCode != 0);
}

QTEST_MAIN(MainWindowTest)
#include "main_window_test.moc"
