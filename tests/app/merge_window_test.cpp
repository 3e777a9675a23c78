// The FLV merge window: drops, ordering, the save dialog, and joins through flvbind, driven
// through the controls' designer names.
#include "AppTestSupport.h"
#include "WindowSuiteFixture.h"

#include "app/MainWindow.h"
#include "app/MergeWindow.h"
#include "join/JoinerProcess.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <memory>

using namespace flvgrab;
using namespace flvgrab::apptest;
namespace fs = std::filesystem;

namespace {

// Upper bound in milliseconds for each wait on a join's outcome box or on any message box
// appearing; 60000 is one minute, so a slow flvbind run still finishes inside the wait.
constexpr int kJoinMs = 60000;

// Sends a drag of these local files (in this order) onto `target`, as the platform would:
// enter, then drop. Returns whether the drop was accepted.
bool DropFiles(QWidget* target, const QStringList& files, const QList<QUrl>& extra = {}) {
    // The events hold only a pointer to this mime data, so it must outlive both sendEvent calls;
    // sendEvent delivers synchronously, so a stack object is enough.
    QMimeData mime;
    QList<QUrl> urls;
    for (const QString& file : files) urls << QUrl::fromLocalFile(file);
    // Extra URLs go after the local files, so a test can mix web links into a drop and check that
    // only file URLs become rows.
    urls << extra;
    mime.setUrls(urls);
    const QPoint at(20, 20);
    // The enter event is sent before the drop because a widget usually decides in its drag-enter
    // handler whether it takes the drag at all, so skipping it would bypass that check.
    QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    // Same point as the enter event, converted to QPointF as the drop constructor wants.
    QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
    // The receiver's decision is read back from the event after delivery; tests use a false result
    // to show a widget is no drop target.
    return drop.isAccepted();
}

// Presses the save dialog's confirming button, as the user would.
void Confirm(QFileDialog* dialog) {
    // Looks for the dialog's own button box; when found, clicking its Save button runs the same
    // accept path as the user, including any overwrite question or folder check.
    auto* buttons = dialog->findChild<QDialogButtonBox*>();
    QPushButton* save = buttons != nullptr ? buttons->button(QDialogButtonBox::Save) : nullptr;
    if (save != nullptr) {
        save->click();
    } else {
        // Fallback when no Save button is found: accept the dialog directly.
        static_cast<QDialog*>(dialog)->accept();
    }
}

}  // namespace

// Qt Test suite for MergeWindow: each private slot below is one test, run between init and cleanup
// on a freshly shown window, and every control is reached by its designer object name.
class MergeWindowTest : public QObject {
    Q_OBJECT
  private slots:
    // Qt Test calls initTestCase once, init before each test, cleanup after each and
    // cleanupTestCase at the end; all four forward to the fixture.
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void opensWithItsControlsAndTheDesktopOutput();
    void theMainWindowMenuOpensIt();
    void dropsBecomeTopRowsInReverseAndAboveEarlierOnes();
    void dropsOfNoFilesChangeNothing();
    void movesSwapTextsAndTheSelectionFollows();
    void removeAllEmptiesTheListAndKeepsTheOutput();
    void saveDialogChoosesTheOutput();
    void saveDialogAsksBeforeReplacingAndWantsAnExistingFolder();
    void theMp4FilterGivesAnMp4Output();
    void joinTakesTheRowsTopFirstAndReportsSuccess();
    void anExistingOutputIsReplacedBeforeSuccessIsReported();
    void anExistingOutputIsNoSuccessWhenTheJoinFails();
    void anEmptyListRunsTheJoinerWithTheOutputAlone();
    void aMissingJoinerIsReportedAndTheWindowGoesIdle();
    void anExistingOutputIsKeptWhenTheUserSaysNo();
    void aSecondJoinOntoItsOwnResultAsksFirst();
    void theSaveDialogsAnswerIsNotAskedAgain();
    void aJoinIsJudgedByTheOutputItStartedWith();

  private:
    // Names are converted from UTF-8 because they are not ASCII; an unknown name yields nullptr,
    // which tests check before use.
    QWidget* Control(const char* name) const {
        return window_->findChild<QWidget*>(QString::fromUtf8(name));
    }
    // The rows are read from 超级列表框1 and the output path from 编辑框1.
    QTreeWidget* List() const { return window_->findChild<QTreeWidget*>("超级列表框1"); }
    QLineEdit* Output() const { return window_->findChild<QLineEdit*>("编辑框1"); }
    QPushButton* Button(const char* name) const {
        return window_->findChild<QPushButton*>(QString::fromUtf8(name));
    }
    // 时钟1 is the timer the tests expect active, at 500 ms, only while a join runs.
    QTimer* Poll() const { return window_->findChild<QTimer*>("时钟1"); }
    QStringList Rows() const;
    int SelectedRow() const;
    // A real mouse click, so a disabled button ignores it just as it would for the user.
    void Click(const char* button) { QTest::mouseClick(Button(button), Qt::LeftButton); }
    // Copies the sitesim fixture segments lo-00 ... into the home folder under these names.
    QStringList Segments(const QStringList& names) const;
    // The command file is expected in the process's current directory, which the fixture makes the
    // home folder.
    fs::path DataBat() const { return fs::current_path() / kMergeCommandFileName; }
    void ExpectIdle() const;

    // No sitesim: the segments are the fixture files. The home is also the current directory,
    // where data.bat goes.
    WindowSuiteFixture fixture_{{.sitesim = false}};
    // Not owned here: the fixture keeps the window, and init replaces this pointer for every test.
    app::MergeWindow* window_ = nullptr;
};

void MergeWindowTest::initTestCase() {
    fixture_.StartSuite();
}

void MergeWindowTest::init() {
    fixture_.StartTest();
    // Keep takes ownership and hands back a raw pointer that stays valid until the fixture ends
    // the test.
    window_ = fixture_.Keep(std::make_unique<app::MergeWindow>());
    window_->show();
    // A window that never gets exposed fails the test before its body runs, since geometry and
    // mouse clicks need a shown window.
    QVERIFY(QTest::qWaitForWindowExposed(window_));
}

void MergeWindowTest::cleanup() {
    fixture_.EndTest();
}

void MergeWindowTest::cleanupTestCase() {
    fixture_.EndSuite();
}

QStringList MergeWindowTest::Rows() const {
    QStringList rows;
    // Column 0 of every top-level row, top first; this is the order the join is expected to use.
    for (int i = 0; i < List()->topLevelItemCount(); ++i) rows << List()->topLevelItem(i)->text(0);
    return rows;
}

int MergeWindowTest::SelectedRow() const {
    const QList<QTreeWidgetItem*> selected = List()->selectedItems();
    // Only the first selected item counts; with nothing selected the result is -1, which the move
    // tests compare against.
    return selected.isEmpty() ? -1 : List()->indexOfTopLevelItem(selected.first());
}

QStringList MergeWindowTest::Segments(const QStringList& names) const {
    // The fixture segments sit in a media folder beside the default manifest.
    const QString media = QFileInfo(DefaultManifest()).absolutePath() + QStringLiteral("/media");
    QStringList paths;
    for (int i = 0; i < names.size(); ++i) {
        // The source is picked by position, zero-padded to two digits: names[0] copies lo-00.flv,
        // names[2] copies lo-02.flv; the given names only set the target file names.
        const QString source = media + QStringLiteral("/lo-%1.flv").arg(i, 2, 10, QChar('0'));
        const QString target = FromNative(fixture_.Home().Home()) + QStringLiteral("/") + names[i];
        // A failed copy only warns and the path is still returned, so the later join is what
        // fails; QFile::copy does not overwrite, so reusing a name in one test keeps the first
        // copy.
        if (!QFile::copy(source, target)) qWarning("cannot copy %s", qPrintable(source));
        paths << target;
    }
    return paths;
}

void MergeWindowTest::ExpectIdle() const {
    // Idle means all four things a join changes are back: 按钮1 enabled, its resting label restored,
    // the poll timer stopped and Joining() false.
    QVERIFY(Button("按钮1")->isEnabled());
    QCOMPARE(Button("按钮1")->text(), QStringLiteral("按顺序合并全部"));
    QVERIFY(!Poll()->isActive());
    QVERIFY(!window_->Joining());
}

void MergeWindowTest::opensWithItsControlsAndTheDesktopOutput() {
    QCOMPARE(window_->windowTitle(), QStringLiteral("Flv视频合并"));
    // Window size and every control geometry below are compared exactly, so moving any control in
    // the form breaks this test.
    QCOMPARE(window_->size(), QSize(544, 406));
    struct Expected {
        const char* name;
        QRect place;
        const char* text;
    };
    // Each entry gives the object name, the exact rect as x, y, width, height, and the expected
    // text; nullptr skips the text check for the edit box and the list.
    const Expected controls[] = {
        {"标签1", {9, 13, 50, 18}, "保存地址"},   {"按钮5", {441, 9, 72, 24}, "修改"},
        {"按钮2", {190, 40, 72, 24}, "上移选中"}, {"按钮3", {262, 40, 72, 24}, "下移选中"},
        {"按钮4", {334, 40, 72, 24}, "删除全部"}, {"按钮1", {425, 344, 96, 32}, "按顺序合并全部"},
        {"编辑框1", {64, 12, 368, 20}, nullptr},  {"超级列表框1", {10, 70, 512, 270}, nullptr},
    };
    for (const Expected& c : controls) {
        QWidget* control = Control(c.name);
        QVERIFY2(control != nullptr, c.name);
        QCOMPARE(control->geometry(), c.place);
        if (c.text == nullptr) continue;
        // Only buttons and the label carry expected text here, so anything that is not a
        // QPushButton is read as a QLabel.
        const QString text = qobject_cast<QPushButton*>(control)
                                 ? qobject_cast<QPushButton*>(control)->text()
                                 : qobject_cast<QLabel*>(control)->text();
        QCOMPARE(text, QString::fromUtf8(c.text));
    }
    QCOMPARE(List()->columnCount(), 1);
    QCOMPARE(List()->headerItem()->text(0), QStringLiteral("请把需要合并的文件拉进来"));
    QCOMPARE(List()->columnWidth(0), 480);
    QCOMPARE(List()->topLevelItemCount(), 0);
    // The default output is all.flv in the fixture's desktop folder.
    QCOMPARE(Output()->text(), FromNative(fixture_.Home().Desktop() / "all.flv"));
    QVERIFY(Poll() != nullptr);
    QVERIFY(!Poll()->isActive());
    // 拖放对象1 is only checked to exist as some QObject child.
    QVERIFY(window_->findChild<QObject*>("拖放对象1") != nullptr);
}

void MergeWindowTest::theMainWindowMenuOpensIt() {
    // Registration is done before the main window is built, whose 工具 menu is then searched for the
    // action.
    app::RegisterMergeWindow();
    app::MainWindow main;
    QMenu* tools = main.findChild<QMenu*>(QStringLiteral("工具"));
    QVERIFY(tools != nullptr);
    // Every action with this text is triggered, so two such actions would open two windows and
    // fail the count below.
    for (QAction* action : tools->actions()) {
        if (action->text() == QStringLiteral("视频合并工具")) action->trigger();
    }
    // The lookup by class name also finds the window init opened, so that one is removed before
    // counting; exactly one new window must appear.
    QList<QWidget*> opened = TopLevels(QStringLiteral("MergeWindow"));
    opened.removeAll(window_);
    QCOMPARE(opened.size(), 1);
    QVERIFY(qobject_cast<app::MergeWindow*>(opened.first()) != nullptr);
    QVERIFY(!opened.first()->isModal());
}

void MergeWindowTest::dropsBecomeTopRowsInReverseAndAboveEarlierOnes() {
    // Each dropped file is put on top in turn, so the last one ends first: A, B c, 视频 C become 视频
    // C, B c, A.
    const QStringList first = {"/v/A.flv", "/v/B c.flv", "/v/视频 C.mp4"};
    QVERIFY(DropFiles(List(), first));
    QCOMPARE(Rows(), (QStringList{"/v/视频 C.mp4", "/v/B c.flv", "/v/A.flv"}));

    // A platform drag lands on the list's viewport; that counts as the list too. Names are
    // neither filtered nor checked, and a name already listed is listed again.
    QVERIFY(DropFiles(List()->viewport(), {"/v/D.txt", "/v/A.flv"}));
    // The second drop, D then A, lands above all earlier rows as A, D; the A dropped earlier
    // stays, so A is listed twice.
    QCOMPARE(Rows(),
             (QStringList{"/v/A.flv", "/v/D.txt", "/v/视频 C.mp4", "/v/B c.flv", "/v/A.flv"}));

    // One file alone.
    QVERIFY(DropFiles(List(), {"/v/E.flv"}));
    QCOMPARE(Rows().first(), QStringLiteral("/v/E.flv"));
    // Five rows before plus the one just dropped.
    QCOMPARE(Rows().size(), 6);
}

void MergeWindowTest::dropsOfNoFilesChangeNothing() {
    QVERIFY(DropFiles(List(), {"/v/A.flv"}));
    // Text only, no URLs, and sent as a drop without an enter event: the list must refuse it.
    QMimeData text;
    text.setText(QStringLiteral("/v/not-a-drop.flv"));
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(List(), &drop);
    QVERIFY(!drop.isAccepted());
    // A drop holding nothing but a web link has no local file, so it is refused and no row is
    // added.
    QVERIFY(!DropFiles(List(), {}, {QUrl("http://v.youku.com/v_show/id_X.html")}));
    QCOMPARE(Rows(), QStringList{"/v/A.flv"});
    // A link among files: only the files are taken.
    QVERIFY(DropFiles(List(), {"/v/B.flv"}, {QUrl("http://example.invalid/c.flv")}));
    QCOMPARE(Rows(), (QStringList{"/v/B.flv", "/v/A.flv"}));
    // The rest of the window is no drop target.
    QVERIFY(!DropFiles(Button("按钮1"), {"/v/C.flv"}));
    QVERIFY(!DropFiles(window_, {"/v/C.flv"}));
    // File managers send the path as text too; the output box does not take it.
    const QString output = Output()->text();
    QMimeData both;
    both.setUrls({QUrl::fromLocalFile("/v/C.flv")});
    both.setText(QStringLiteral("/v/C.flv"));
    // A QLineEdit takes text drops by default; both enter and drop are sent so the box gets every
    // chance to insert the path.
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &both, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(Output(), &enter);
    QDropEvent onOutput(QPointF(5, 5), Qt::CopyAction, &both, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(Output(), &onOutput);
    QCOMPARE(Output()->text(), output);
    // Still the two rows from before: the drop on the box must not reach the list either.
    QCOMPARE(Rows().size(), 2);
}

void MergeWindowTest::movesSwapTextsAndTheSelectionFollows() {
    // No rows, no selection: nothing happens, nothing breaks.
    Click("按钮2");
    Click("按钮3");
    QCOMPARE(Rows().size(), 0);

    // Dropped as c, b, a, so the rows read a, b, c.
    QVERIFY(DropFiles(List(), {"/v/c", "/v/b", "/v/a"}));
    QCOMPARE(Rows(), (QStringList{"/v/a", "/v/b", "/v/c"}));
    // Kept to show later that the moves swap texts while the item objects stay put.
    QTreeWidgetItem* const firstItem = List()->topLevelItem(0);

    struct Step {
        const char* button;
        QStringList rows;
        int selected;
    };
    // Start with the middle row, b, current and selected.
    List()->setCurrentItem(List()->topLevelItem(1));
    // Each step is a click, then the rows and the selected index expected after it; the selection
    // moves with the moved text, and a move past either edge changes nothing.
    const Step steps[] = {
        {"按钮2", {"/v/b", "/v/a", "/v/c"}, 0},  // up from the middle
        {"按钮2", {"/v/b", "/v/a", "/v/c"}, 0},  // up on the top row: nothing
        {"按钮3", {"/v/a", "/v/b", "/v/c"}, 1},  // down
        {"按钮3", {"/v/a", "/v/c", "/v/b"}, 2},  // down to the bottom
        {"按钮3", {"/v/a", "/v/c", "/v/b"}, 2},  // down on the bottom row: nothing
        {"按钮2", {"/v/a", "/v/b", "/v/c"}, 1},
    };
    for (const Step& step : steps) {
        Click(step.button);
        QCOMPARE(Rows(), step.rows);
        QCOMPARE(SelectedRow(), step.selected);
        // The current item must follow too, not only the selection.
        QCOMPARE(List()->currentItem(), List()->topLevelItem(step.selected));
    }
    // Only texts moved: the row objects stay in their places.
    QCOMPARE(List()->topLevelItem(0), firstItem);

    // clearSelection leaves a current item set, so the unchanged rows show that the moves act on
    // the selection, not on the current item.
    List()->clearSelection();
    Click("按钮2");
    Click("按钮3");
    QCOMPARE(Rows(), (QStringList{"/v/a", "/v/b", "/v/c"}));
    QCOMPARE(SelectedRow(), -1);

    // A single row is both top and bottom.
    Click("按钮4");
    QVERIFY(DropFiles(List(), {"/v/only"}));
    // With one row, up and down both sit at an edge, so neither changes anything.
    List()->setCurrentItem(List()->topLevelItem(0));
    Click("按钮2");
    Click("按钮3");
    QCOMPARE(Rows(), QStringList{"/v/only"});
}

void MergeWindowTest::removeAllEmptiesTheListAndKeepsTheOutput() {
    // Removing every row must leave the chosen output path as it was.
    Output()->setText(QStringLiteral("/v/out.flv"));
    QVERIFY(DropFiles(List(), {"/v/a", "/v/b"}));
    Click("按钮4");
    QCOMPARE(List()->topLevelItemCount(), 0);
    QCOMPARE(Output()->text(), QStringLiteral("/v/out.flv"));
    // The list keeps taking drops after being emptied.
    QVERIFY(DropFiles(List(), {"/v/c"}));
    QCOMPARE(Rows(), QStringList{"/v/c"});
}

void MergeWindowTest::saveDialogChoosesTheOutput() {
    const QString before = Output()->text();
    Click("按钮5");
    // The save dialog is a single child, 通用对话框1, shown again on each click of 按钮5; the same
    // pointer is reused below.
    auto* dialog = window_->findChild<QFileDialog*>("通用对话框1");
    QVERIFY(dialog != nullptr);
    // Polls until the dialog shows, since it may appear only after the event loop runs.
    QTRY_VERIFY(dialog->isVisible());
    QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptSave);
    QCOMPARE(dialog->nameFilters(),
             (QStringList{QStringLiteral("视频文件FLV (*.flv)"), QStringLiteral("MP4 (*.mp4)")}));
    // The dialog is left to ask before replacing a file.
    QVERIFY(!dialog->testOption(QFileDialog::DontConfirmOverwrite));

    // Cancelled: nothing changes.
    dialog->reject();
    QCOMPARE(Output()->text(), before);

    // Confirmed: the full path goes into the box.
    const QString chosen = FromNative(fixture_.Home().Home() / "合并 结果.flv");
    Click("按钮5");
    QTRY_VERIFY(dialog->isVisible());
    dialog->selectFile(chosen);
    Confirm(dialog);
    QVERIFY(!dialog->isVisible());
    QCOMPARE(Output()->text(), chosen);
}

void MergeWindowTest::saveDialogAsksBeforeReplacingAndWantsAnExistingFolder() {
    const QString existing = FromNative(fixture_.Home().Home() / "old.flv");
    // An empty old.flv, just so the dialog has a file to ask about replacing.
    QFile(existing).open(QIODevice::WriteOnly);
    const QString before = Output()->text();
    Click("按钮5");
    auto* dialog = window_->findChild<QFileDialog*>("通用对话框1");
    QVERIFY(dialog != nullptr);
    QTRY_VERIFY(dialog->isVisible());

    // An existing file: asked first; "No" keeps the dialog open and the box as it was.
    dialog->selectFile(existing);
    {
        // This ModalAnswer answers the next question with No and keeps its text, which must name
        // the file.
        ModalAnswer no(QMessageBox::No);
        Confirm(dialog);
        QVERIFY2(no.Text().contains(QStringLiteral("old.flv")), qPrintable(no.Text()));
    }
    QVERIFY(dialog->isVisible());
    QCOMPARE(Output()->text(), before);

    // A folder that does not exist: refused, with a word why.
    const QString nowhere = FromNative(fixture_.Home().Home() / "无此文件夹" / "x.flv");
    dialog->selectFile(nowhere);
    {
        ModalAnswer ok(QMessageBox::Ok);
        Confirm(dialog);
        // The refusal must name the missing folder.
        QVERIFY2(ok.Text().contains(QStringLiteral("无此文件夹")), qPrintable(ok.Text()));
    }
    QVERIFY(dialog->isVisible());
    QCOMPARE(Output()->text(), before);

    // "Yes" to replacing takes it.
    dialog->selectFile(existing);
    {
        ModalAnswer yes(QMessageBox::Yes);
        Confirm(dialog);
    }
    // Yes closes the dialog and the path goes into the box.
    QVERIFY(!dialog->isVisible());
    QCOMPARE(Output()->text(), existing);
}

// The user picks "MP4 (*.mp4)" and types a name without an ending: the output ends in .mp4,
// and the join writes an MP4 file holding every packet of the rows.
void MergeWindowTest::theMp4FilterGivesAnMp4Output() {
    Click("按钮5");
    auto* dialog = window_->findChild<QFileDialog*>("通用对话框1");
    QVERIFY(dialog != nullptr);
    QTRY_VERIFY(dialog->isVisible());
    // fileTypeCombo is the filter box inside Qt's own file dialog; the test fails if the dialog
    // has none.
    auto* types = dialog->findChild<QComboBox*>("fileTypeCombo");
    QVERIFY(types != nullptr);
    const int mp4 = types->findText(QStringLiteral("MP4 (*.mp4)"));
    // Greater than zero because the FLV filter comes first in the filter list.
    QVERIFY(mp4 > 0);
    types->setCurrentIndex(mp4);
    // setCurrentIndex alone does not emit activated, so both signals are sent by hand as a user's
    // choice would; the dialog reacts to these to switch the filter.
    emit types->activated(mp4);
    emit types->textActivated(types->currentText());
    // A name with no ending; the MP4 filter should add .mp4.
    dialog->selectFile(FromNative(fixture_.Home().Home() / "合并 结果"));
    Confirm(dialog);
    QVERIFY(!dialog->isVisible());
    const fs::path output = fixture_.Home().Home() / "合并 结果.mp4";
    QCOMPARE(Output()->text(), FromNative(output));

    const QStringList files = Segments({"a.flv", "b.flv"});
    QVERIFY(DropFiles(List(), files));
    Click("按钮1");
    QVERIFY(WaitForMessage(QStringLiteral("合并成功"), kJoinMs) != nullptr);
    ExpectIdle();
    const QByteArray joined = ReadFile(output);
    // An MP4 file starts with a 4-byte box size, so "ftyp" is expected at offset 4.
    QCOMPARE(joined.mid(4, 4), QByteArray("ftyp"));
    // moov must be present and come before mdat.
    QVERIFY(joined.indexOf("moov") >= 0 && joined.indexOf("moov") < joined.indexOf("mdat"));
    // The joined packet count must equal the sum over both inputs, so no packet is lost or added.
    const int expected =
        ProbeMedia(files[0].toStdString()).packets + ProbeMedia(files[1].toStdString()).packets;
    QVERIFY(expected > 0);
    const MediaProbe joinedProbe = ProbeMedia(output);
    QVERIFY(joinedProbe.format.contains(QStringLiteral("mp4")));
    QCOMPARE(joinedProbe.packets, expected);
}

void MergeWindowTest::joinTakesTheRowsTopFirstAndReportsSuccess() {
    // Names with spaces and Chinese reach the joiner whole.
    const QStringList files = Segments({"段 一.flv", "段 二.flv", "段 三.flv"});
    // Segments copies lo-00, lo-01 and lo-02 under the three names; reversed on drop, the rows
    // read 三, 二, 一.
    QVERIFY(DropFiles(List(), files));  // rows: 三, 二, 一
    // The bottom row, 一, is selected and moved up twice to the top.
    List()->setCurrentItem(List()->topLevelItem(2));
    Click("按钮2");
    Click("按钮2");  // rows: 一, 三, 二
    const fs::path output = fixture_.Home().Desktop() / "合并 结果.flv";
    // The desktop folder is created so the output's folder exists.
    fs::create_directories(fixture_.Home().Desktop());
    Output()->setText(FromNative(output));

    Click("按钮1");
    // Checked at once after the click: the join has started and the window shows it busy.
    QVERIFY(!Button("按钮1")->isEnabled());
    QCOMPARE(Button("按钮1")->text(), QStringLiteral("合并中..."));
    QVERIFY(Poll()->isActive());
    QCOMPARE(Poll()->interval(), 500);
    // The command file names the rows from the top down, in code page 936.
    QCOMPARE(ReadFile(DataBat()),
             QByteArray(BuildMergeCommand(JoinJob{kMergeCommandFileName,
                                                  output,
                                                  {files[0].toStdString(), files[2].toStdString(),
                                                   files[1].toStdString()}})
                            .c_str()));
    // The other controls stay usable while joining.
    QVERIFY(Button("按钮4")->isEnabled() && Button("按钮5")->isEnabled() && List()->isEnabled());

    QMessageBox* done = WaitForMessage(QStringLiteral("合并成功"), kJoinMs);
    QVERIFY(done != nullptr);
    QCOMPARE(done->icon(), QMessageBox::Information);
    QCOMPARE(done->windowTitle(), QStringLiteral("信息："));
    // The success box has no parent window.
    QVERIFY(done->parentWidget() == nullptr);
    ExpectIdle();
    // A successful join deletes the command file.
    QVERIFY(!fs::exists(DataBat()));
    QVERIFY(fs::is_regular_file(output));
    // An empty result from FlvmetaCheck means the output passed the check; otherwise its text is
    // printed.
    const QString check = FlvmetaCheck(output);
    QVERIFY2(check.isEmpty(), qPrintable(check));
    // Nothing else is deleted.
    for (const QString& file : files) QVERIFY(QFile::exists(file));
    QCOMPARE(Rows().size(), 3);
}

void MergeWindowTest::anExistingOutputIsReplacedBeforeSuccessIsReported() {
    const QStringList files = Segments({"a.flv", "b.flv"});
    const fs::path output = fixture_.Home().Home() / "all.flv";
    // An existing output with known content, to tell it apart from the join's result.
    QFile old(FromNative(output));
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("an older file");
    old.close();
    Output()->setText(FromNative(output));
    QVERIFY(DropFiles(List(), files));

    {
        // Pressing join asks about replacing before anything runs; the question must name the full
        // output path, and Yes lets the join go on.
        ModalAnswer yes(QMessageBox::Yes);
        Click("按钮1");
        QVERIFY(yes.Answered());
        QVERIFY2(yes.Text().contains(FromNative(output)), qPrintable(yes.Text()));
    }
    QMessageBox* done = WaitForMessage(QStringLiteral("合并成功"), kJoinMs);
    QVERIFY(done != nullptr);
    // By the time success is reported, the file is the join's, not the older one.
    QVERIFY(ReadFile(output) != QByteArray("an older file"));
    const QString check = FlvmetaCheck(output);
    QVERIFY2(check.isEmpty(), qPrintable(check));
    ExpectIdle();
    QVERIFY(!fs::exists(DataBat()));
}

void MergeWindowTest::anExistingOutputIsNoSuccessWhenTheJoinFails() {
    const fs::path output = fixture_.Home().Home() / "all.flv";
    QFile old(FromNative(output));
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("an older file");
    old.close();
    Output()->setText(FromNative(output));
    // A row naming a file that was never created, so flvbind must fail.
    const QString missing = FromNative(fixture_.Home().Home() / "gone.flv");
    QVERIFY(DropFiles(List(), {missing}));

    ModalAnswer yes(QMessageBox::Yes);
    Click("按钮1");
    QVERIFY(yes.Answered());
    // Waits up to kJoinMs for any message box, since the failure box has its own text.
    QVERIFY(QTest::qWaitFor([] { return !MessageBoxes().isEmpty(); }, kJoinMs));
    QMessageBox* box = MessageBoxes().first();
    // The failure text starts with 合并失败 and names the missing input.
    QVERIFY2(box->text().startsWith(QStringLiteral("合并失败")), qPrintable(box->text()));
    QVERIFY2(box->text().contains(QStringLiteral("gone.flv")), qPrintable(box->text()));
    QCOMPARE(box->icon(), QMessageBox::Critical);
    // The failed join leaves the older file as it was.
    QCOMPARE(ReadFile(output), QByteArray("an older file"));
    ExpectIdle();
    // The command file stays, showing what was run.
    QVERIFY(fs::exists(DataBat()));
}

void MergeWindowTest::anEmptyListRunsTheJoinerWithTheOutputAlone() {
    const fs::path output = fixture_.Home().Home() / "all.flv";
    Output()->setText(FromNative(output));
    Click("按钮1");
    // With no rows the command is flvbind, the quoted output path and a trailing space, and
    // nothing else.
    QCOMPARE(ReadFile(DataBat()), QByteArray("flvbind \"") + output.c_str() + "\" ");
    QVERIFY(QTest::qWaitFor([] { return !MessageBoxes().isEmpty(); }, kJoinMs));
    QMessageBox* box = MessageBoxes().first();
    QVERIFY2(box->text().startsWith(QStringLiteral("合并失败")), qPrintable(box->text()));
    // The joiner's own message follows the first line.
    QVERIFY2(box->text().count(QLatin1Char('\n')) >= 2, qPrintable(box->text()));
    QCOMPARE(box->icon(), QMessageBox::Critical);
    // The failed join leaves no output file behind.
    QVERIFY(!fs::exists(output));
    ExpectIdle();
    // Idle again: a second join can start.
    box->close();
    QVERIFY(DropFiles(List(), Segments({"x.flv", "y.flv"})));
    Click("按钮1");
    QVERIFY(WaitForMessage(QStringLiteral("合并成功"), kJoinMs) != nullptr);
}

void MergeWindowTest::aMissingJoinerIsReportedAndTheWindowGoesIdle() {
    // PATH is saved, then pointed at a folder that does not exist, so flvbind cannot be found on
    // it.
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", FromNative(fixture_.Home().Home() / "no-tools").toLocal8Bit());
    // Recorded now but asserted only after PATH is restored, so the check cannot return early with
    // PATH still changed.
    const bool besideUs = !FindMergeTool().empty();  // a copy beside this test program
    const fs::path output = fixture_.Home().Home() / "all.flv";
    Output()->setText(FromNative(output));
    QVERIFY(DropFiles(List(), Segments({"a.flv", "b.flv"})));
    Click("按钮1");
    const bool shown = QTest::qWaitFor([] { return !MessageBoxes().isEmpty(); }, kJoinMs);
    // PATH goes back before any assertion below can end the test, else later tests would run
    // without the joiner.
    qputenv("PATH", path);
    QVERIFY2(!besideUs, "flvbind lies beside the test program; this test needs it missing");
    QVERIFY(shown);
    QMessageBox* box = MessageBoxes().first();
    QVERIFY2(box->text().contains(QStringLiteral("flvbind was not found")),
             qPrintable(box->text()));
    QCOMPARE(box->icon(), QMessageBox::Critical);
    QVERIFY(!fs::exists(output));
    ExpectIdle();
}

void MergeWindowTest::anExistingOutputIsKeptWhenTheUserSaysNo() {
    // The default output, the desktop's all.flv, left by an earlier join.
    const fs::path output = fixture_.Home().Desktop() / "all.flv";
    // The default output is used, so no path is typed.
    QCOMPARE(Output()->text(), FromNative(output));
    QFile old(FromNative(output));
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("an earlier result");
    old.close();
    QVERIFY(DropFiles(List(), Segments({"a.flv", "b.flv"})));
    {
        ModalAnswer no(QMessageBox::No);
        Click("按钮1");
        QVERIFY(no.Answered());
        QVERIFY2(no.Text().contains(QStringLiteral("all.flv")), qPrintable(no.Text()));
    }
    // Nothing started: no command file, no joiner, the earlier result untouched.
    ExpectIdle();
    QVERIFY(!fs::exists(DataBat()));
    // Waits 600 ms, more than one 500 ms poll tick, so a join started by mistake would have had
    // time to change something.
    QTest::qWait(600);
    QCOMPARE(ReadFile(output), QByteArray("an earlier result"));
    // No success or failure box either.
    QVERIFY(MessageBoxes().isEmpty());
}

void MergeWindowTest::aSecondJoinOntoItsOwnResultAsksFirst() {
    const fs::path output = fixture_.Home().Home() / "twice.flv";
    Output()->setText(FromNative(output));
    QVERIFY(DropFiles(List(), Segments({"a.flv", "b.flv"})));
    {
        // A new name: nothing to ask.
        ModalAnswer none(QMessageBox::Yes);
        Click("按钮1");
        QVERIFY(WaitForMessage(QStringLiteral("合并成功"), kJoinMs) != nullptr);
        QVERIFY(!none.Answered());
    }
    CloseAllMessageBoxes();
    const QByteArray first = ReadFile(output);
    QVERIFY(!first.isEmpty());
    // RemoveAll is called on the window directly.
    window_->RemoveAll();
    // c.flv is again a copy of lo-00, since Segments picks sources by position.
    QVERIFY(DropFiles(List(), Segments({"c.flv"})));
    {
        ModalAnswer no(QMessageBox::No);
        Click("按钮1");
        QVERIFY(no.Answered());
    }
    ExpectIdle();
    // No stops the join, so the first result stays byte for byte.
    QCOMPARE(ReadFile(output), first);
}

void MergeWindowTest::theSaveDialogsAnswerIsNotAskedAgain() {
    const QString existing = FromNative(fixture_.Home().Home() / "chosen.flv");
    // An empty chosen.flv, so the dialog asks about replacing it.
    QFile(existing).open(QIODevice::WriteOnly);
    QVERIFY(DropFiles(List(), Segments({"a.flv", "b.flv"})));
    Click("按钮5");
    auto* dialog = window_->findChild<QFileDialog*>("通用对话框1");
    QTRY_VERIFY(dialog->isVisible());
    dialog->selectFile(existing);
    {
        ModalAnswer yes(QMessageBox::Yes);
        Confirm(dialog);
        QVERIFY(yes.Answered());  // the dialog's own question
    }
    QCOMPARE(Output()->text(), existing);
    {
        // No would stop the join if it asked again; the join must start at once instead, since the
        // dialog already had the answer.
        ModalAnswer second(QMessageBox::No);
        Click("按钮1");
        QVERIFY(!Button("按钮1")->isEnabled());  // joining at once
        QVERIFY(WaitForMessage(QStringLiteral("合并成功"), kJoinMs) != nullptr);
        QVERIFY(!second.Answered());
    }
    CloseAllMessageBoxes();
    // That answer was for one join: the next one onto the same file asks.
    {
        // The next join onto the same file asks again, and No stops it.
        ModalAnswer no(QMessageBox::No);
        Click("按钮1");
        QVERIFY(no.Answered());
    }
    ExpectIdle();
}

void MergeWindowTest::aJoinIsJudgedByTheOutputItStartedWith() {
    const fs::path output = fixture_.Home().Home() / "started.flv";
    Output()->setText(FromNative(output));
    QVERIFY(DropFiles(List(), Segments({"a.flv", "b.flv"})));
    Click("按钮1");
    // Joining() is already true straight after the click.
    QVERIFY(window_->Joining());
    // The user edits the box while the join runs; the join still writes the name it started
    // with, and that is what decides.
    Output()->setText(FromNative(fixture_.Home().Home() / "edited.flv"));
    QMessageBox* done = WaitForMessage(QStringLiteral("合并成功"), kJoinMs);
    // On failure, the first open box's text, if any, is printed.
    QVERIFY2(done != nullptr,
             qPrintable(MessageBoxes().isEmpty() ? QString() : MessageBoxes().first()->text()));
    QVERIFY(fs::is_regular_file(output));
    // The edited name is never written.
    QVERIFY(!fs::exists(fixture_.Home().Home() / "edited.flv"));
    ExpectIdle();
}

// QTEST_MAIN builds the application and runs every private slot; the .moc include supplies the
// Q_OBJECT code, because the class is declared in this .cpp file.
QTEST_MAIN(MergeWindowTest)
#include "merge_window_test.moc"
