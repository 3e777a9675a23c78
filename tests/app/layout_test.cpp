// Every window table and every message box, built with the program's own skin, font and
// standard texts: each control that shows a text shows all of it. A label's text, wrapped at its
// width, fits its height; a one-line text (a button, a check box, a link, a progress line) fits
// its width and height; and every control lies inside its window. Message boxes are measured on
// screens of the sizes users have, since a box wraps its text only past half the screen's width.
#include "AppTestSupport.h"
#include "WindowSuiteFixture.h"

#include "app/JoinFormatNote.h"
#include "app/MainWindow.h"
#include "app/MergeWindow.h"
#include "app/MessageBoxes.h"
#include "app/OneKeyDownloadWindow.h"
#include "app/Skin.h"
#include "app/StandardTranslations.h"
#include "ui/Layout.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>

#include <climits>
#include <functional>
#include <memory>

using namespace flvgrab;
using namespace flvgrab::apptest;

namespace {

// One window to measure: its name as used in the problem lines, the function that gives its
// layout, and texts its controls show only after the window is built.
struct Table {
    const char* name;
    const ui::WindowLayout& (*layout)();
    // Texts that a control shows later on (the progress lines), by designer name.
    QList<QPair<QString, QString>> laterTexts;
};

// ProgressLine(999, 999) is measured as a progress line with three-digit counts. BatchWindow names
// 透明标签1 twice, so that label is checked against three texts: the one it is built with, that
// progress line and kBatchJoinPhase.
QList<Table> Tables() {
    return {
        {"MainWindow", &ui::MainWindowLayout, {}},
        {"SplashWindow", &ui::SplashWindowLayout, {}},
        {"OneKeyDownloadWindow",
         &ui::OneKeyDownloadWindowLayout,
         {{QStringLiteral("透明标签1"), ui::text::ProgressLine(999, 999)}}},
        {"PlayWindow", &ui::PlayWindowLayout, {}},
        {"BatchWindow",
         &ui::BatchWindowLayout,
         {{QStringLiteral("透明标签1"), ui::text::ProgressLine(999, 999)},
          {QStringLiteral("透明标签1"), ui::text::kBatchJoinPhase}}},
        {"MergeWindow", &ui::MergeWindowLayout, {}},
    };
}

// The text a control shows, as plain text ("<a href=...>X</a>" gives X).
QString ShownText(QWidget* widget) {
    // Buttons and check boxes are tried first, and their caption is returned exactly as set.
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
    auto* label = qobject_cast<QLabel*>(widget);
    // A widget that is neither a button nor a label shows no text here. The layout test skips such
    // widgets before it calls this.
    if (label == nullptr) return {};
    if (label->textFormat() == Qt::RichText) {
        // Parsing the HTML leaves only the visible characters, so link markup is not counted in
        // the width that Problem measures.
        QTextDocument document;
        document.setHtml(label->text());
        return document.toPlainText();
    }
    return label->text();
}

// Where a button's or check box's caption is drawn, as the style lays it out.
QRect CaptionRect(QAbstractButton* button) {
    // initFrom copies the button's state, font, palette and rectangle into the option. The style
    // then places the caption inside the button's real frame, not its whole geometry.
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    // Check boxes use the area beside their indicator. Every other button uses the push-button
    // contents area.
    const bool check = qobject_cast<QCheckBox*>(button) != nullptr;
    return button->style()->subElementRect(
        check ? QStyle::SE_CheckBoxContents : QStyle::SE_PushButtonContents, &option, button);
}

// Empty when `text` fits `widget` as it is built; otherwise what does not fit.
QString Problem(QWidget* widget, const QString& text) {
    // Both callers show the widget before measuring it, so this is the font after the skin's style
    // sheet has been applied.
    const QFontMetrics metrics(widget->font());
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        const QRect area = CaptionRect(button);
        // The whole text is measured as one line. For example, a caption 120 px wide in a 100 px
        // wide area gives "caption needs 120 x …, has 100 x …".
        const int width = metrics.horizontalAdvance(text);
        if (width > area.width() || metrics.height() > area.height()) {
            return QStringLiteral("caption needs %1 x %2, has %3 x %4")
                .arg(width)
                .arg(metrics.height())
                .arg(area.width())
                .arg(area.height());
        }
        return {};
    }
    auto* label = qobject_cast<QLabel*>(widget);
    // This is the area inside the label's frame and margins, which is where its text is drawn.
    const QRect area = label->contentsRect();
    // Lines are laid out from the top; a centred label needs the same height.
    const int flags = static_cast<int>(label->alignment() & Qt::AlignHorizontal_Mask) |
                      Qt::AlignTop | (label->wordWrap() ? Qt::TextWordWrap : 0);
    // The height is INT_MAX, so the rectangle grows downward as far as the wrapped lines need. A
    // single word wider than the label cannot wrap, which makes needed.width() exceed the area,
    // and that is caught below.
    const QRect needed = metrics.boundingRect(QRect(0, 0, area.width(), INT_MAX), flags, text);
    // A text fails if it needs more of either dimension. An unwrapped two-line text in a label
    // only one line high fails on height.
    if (needed.height() > area.height() || needed.width() > area.width()) {
        return QStringLiteral("text needs %1 x %2, has %3 x %4")
            .arg(needed.width())
            .arg(needed.height())
            .arg(area.width())
            .arg(area.height());
    }
    return {};
}

// Three screens the offscreen platform shows: the first (the windows' own) and two that users
// have, on which a message box sizes itself differently.
constexpr const char kScreens[] = R"({"screens": [
  {"name": "800x600", "x": 0, "y": 0, "width": 800, "height": 600,
   "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
  {"name": "1280x1024", "x": 800, "y": 0, "width": 1280, "height": 1024,
   "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
  {"name": "1920x1080", "x": 2080, "y": 0, "width": 1920, "height": 1080,
   "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";

// What a message box shows that may not fit: its text, its informative text, its buttons.
QStringList MessageProblems(QMessageBox* box) {
    // Each problem line is prefixed with the label's object name or the button's caption, so the
    // list shows where each fault lies.
    QStringList problems;
    // The rectangle is in the box's own coordinates. Child places are mapped into it with mapTo
    // before the containment test.
    const QRect inside = box->rect();
    // These are the object names QMessageBox gives its main text label and its informative-text
    // label.
    for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"}) {
        auto* label = box->findChild<QLabel*>(QLatin1String(name));
        // A label that is missing, hidden or empty is skipped, so boxes without informative text
        // pass.
        if (label == nullptr || !label->isVisible() || label->text().isEmpty()) continue;
        const QString where = QLatin1String(name) + QStringLiteral(": ");
        const QRect placed(label->mapTo(box, QPoint(0, 0)), label->size());
        if (!inside.contains(placed)) problems << where + QStringLiteral("lies outside the box");
        // Measured two ways: as the label lays its text out, and with the font alone.
        if (label->wordWrap()) {
            // heightForWidth at the label's current width is the height its own wrapped layout
            // needs. A shorter label cuts off the last lines.
            const int needed = label->heightForWidth(label->width());
            if (needed > label->height()) {
                problems << where + QStringLiteral("wrapped text needs %1 px high, has %2")
                                        .arg(needed)
                                        .arg(label->height());
            }
        } else if (label->sizeHint().width() > label->width()) {
            problems << where + QStringLiteral("unwrapped text needs %1 px wide, has %2")
                                    .arg(label->sizeHint().width())
                                    .arg(label->width());
        }
        // The third measurement uses the font alone, independent of the label's size hint, and can
        // catch a text the label's layout believes fits.
        if (const QString problem = Problem(label, label->text()); !problem.isEmpty())
            problems << where + problem;
    }
    // buttons() returns the box's buttons, standard and added alike. Each button is checked both
    // for its place and for its caption area.
    for (QAbstractButton* button : box->buttons()) {
        const QRect placed(button->mapTo(box, QPoint(0, 0)), button->size());
        if (!inside.contains(placed))
            problems << button->text() + QStringLiteral(": lies outside the box");
        if (const QString problem = Problem(button, button->text()); !problem.isEmpty())
            problems << button->text() + QStringLiteral(": ") + problem;
    }
    return problems;
}

// A button's caption without its access key: "是(&Y)" reads 是.
QString WithoutAccessKey(QString caption) {
    // The expression is compiled once. It removes a one-character key such as "(&Y)" only at the
    // end of the caption. The second remove drops any other '&', so "&Save" reads "Save".
    static const QRegularExpression key(QStringLiteral("\\(&.\\)$"));
    return caption.remove(key).remove(QLatin1Char('&'));
}

}  // namespace

class LayoutTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    // QtTest calls init and cleanup around each test function, so each one runs between
    // fixture_.StartTest and fixture_.EndTest.
    void init() { fixture_.StartTest(); }
    void cleanup() { fixture_.EndTest(); }
    void cleanupTestCase() { fixture_.EndSuite(); }
    void everyTextFitsItsControlInTheSkin();
    void everyMessageBoxShowsItsWholeText();
    void standardButtonsAndDialogsAreChinese();

  private:
    WindowSuiteFixture fixture_{{.sitesim = false, .homeForEachTest = false}};
};

void LayoutTest::initTestCase() {
    // The skin's font must be there, or the measurements would be of a fallback face.
    QVERIFY2(QFontDatabase::families().contains(QStringLiteral("Noto Sans CJK SC")),
             "Noto Sans CJK SC is not installed (fonts-noto-cjk, scripts/setup)");
    // The suite is started before the skin is attached and before any window is built.
    fixture_.StartSuite();
    app::AttachSkin();
    // An empty style sheet would mean the controls are measured in the default style rather than
    // the skin.
    QVERIFY(!qApp->styleSheet().isEmpty());
    // As the program starts, whatever the user's locale.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The message boxes below then carry Qt's translated standard button captions, which
    // standardButtonsAndDialogsAreChinese compares.
    QVERIFY2(app::LoadStandardTranslations(),
             "Qt's Chinese translations are not installed (qt6-translations-l10n, scripts/setup)");
}

void LayoutTest::everyTextFitsItsControlInTheSkin() {
    QStringList problems;
    for (const Table& table : Tables()) {
        const ui::WindowLayout& layout = table.layout();
        // A bare widget of the layout's size, so that only the layout's own controls are measured.
        QWidget window;
        window.resize(layout.width, layout.height);
        ui::BuildControls(&window, &window, layout);
        // Showing the window and waiting until it is exposed lets the style sheet polish each
        // control's font and size before anything is measured.
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        for (const ui::ControlLayout& control : layout.controls) {
            // Controls are looked up by their designer name. Names that build no widget are passed
            // over.
            auto* widget = window.findChild<QWidget*>(control.name);
            if (widget == nullptr) continue;  // timers, the browser view
            // Picture boxes are skipped whatever widget they are built as.
            if (control.kind == ui::ControlKind::PictureBox) continue;
            // Only labels and buttons are measured, so combo boxes, edits, lists and progress bars
            // pass unchecked.
            if (qobject_cast<QLabel*>(widget) == nullptr &&
                qobject_cast<QAbstractButton*>(widget) == nullptr) {
                continue;
            }
            // For example "MainWindow/按钮1", the prefix of every problem reported for this control.
            const QString where = QString::fromUtf8(table.name) + QLatin1Char('/') + control.name;
            // A text that runs past the window's edge is cut there.
            if (!QRect(0, 0, layout.width, layout.height).contains(widget->geometry())) {
                problems << where + QStringLiteral(": lies outside the window");
            }
            // The built text comes first, then every later text listed for this control's name,
            // each checked on its own.
            QStringList texts{ShownText(widget)};
            for (const auto& [name, text] : table.laterTexts) {
                if (name == control.name) texts << text;
            }
            for (const QString& text : texts) {
                const QString problem = Problem(widget, text);
                if (!problem.isEmpty()) {
                    // The quoted text has its newlines replaced and is cut to 20 characters, so
                    // each problem stays on one warning line.
                    problems
                        << where + QStringLiteral(" \"") +
                               QString(text).replace(QLatin1Char('\n'), QLatin1Char(' ')).left(20) +
                               QStringLiteral("...\": ") + problem;
                }
            }
        }
    }
    // Each one listed: the failure message alone would be cut short.
    for (const QString& problem : problems) qWarning("%s", qPrintable(problem));
    // The test fails only after every window has been measured, so a single run lists every text
    // that does not fit.
    QVERIFY2(problems.isEmpty(),
             qPrintable(QStringLiteral("%1 texts do not fit (listed above)").arg(problems.size())));
}

void LayoutTest::everyMessageBoxShowsItsWholeText() {
    // The main window is the parent for the questions and the source of the About box. It lives
    // until every box has been measured.
    app::MainWindow main;
    // Long parts as the web and the file system give them: a title, folders, a joiner's message.
    const QString title =
        QStringLiteral("城市夜景延时摄影第一部（高清完整版）：从黄昏到黎明的上海外滩");
    const QString folder = QStringLiteral("/home/zhang-xiaoming/桌面/down/") + title;
    const QString joinerMessage =
        QStringLiteral(
            "flvbind: %1/1.flv: not an FLV file (no FLV signature at byte 0); the joined file "
            "was not written")
            .arg(folder);
    const QString mp4Note = QStringLiteral(
        "第2段的音频格式与第1段不同（AAC 44100 Hz 立体声对 MP3 22050 Hz 单声道），MP4 不能容纳");
    const QString formatProblem = QStringLiteral(
        "/home/zhang-xiaoming/.config/flvgrab/flvgrab.ini: [output] format: "
        "\"mov\" is neither flv nor mp4");
    const QString batchDone = QStringLiteral("批量下载完成，文件在：\n/home/zhang-xiaoming/down");
    // This starts with two blank lines because it is appended directly after batchDone.
    const QString batchFailures = QStringLiteral("\n\n以下视频合并失败，分段文件已保留：\n") +
                                  title + QStringLiteral(": ") + joinerMessage;

    // Each entry makes a new box and returns it. The entry is called once per screen, so each
    // screen measures a freshly built box.
    struct Message {
        const char* name;
        std::function<QMessageBox*()> show;
    };
    using app::ShowMessage;
    // The lambdas capture the locals above by reference, and those locals outlive the loop that
    // calls them.
    const QList<Message> messages = {
        {"paid video", [] { return ShowMessage(QMessageBox::Information, ui::text::kPaidVideo); }},
        {"download failed",
         [] { return ShowMessage(QMessageBox::Critical, ui::text::kDownloadFailed); }},
        {"about", [&] { return main.ShowAbout(); }},
        {"quit question",
         [&] {
             // The three running-task lines are joined with newlines into the single argument of
             // kQuitQuestion, giving the longest form of that question.
             return app::MakeQuestion(
                 ui::text::kQuitQuestion.arg(QStringList{
                     ui::text::kOneKeyRunning.arg(title, QStringLiteral("3"), QStringLiteral("12")),
                     ui::text::kJoinRunning.arg(folder + QStringLiteral(".flv")),
                     ui::text::kBatchRunning.arg(4).arg(9)}
                                                 .join(QLatin1Char('\n'))),
                 QStringLiteral("QuitQuestion"), &main);
         }},
        {"replace question",
         [&] {
             return app::MakeQuestion(
                 ui::text::kReplaceQuestion.arg(folder + QStringLiteral(".flv")),
                 QStringLiteral("ReplaceQuestion"), &main);
         }},
        {"folder missing",
         [&] { return ShowMessage(QMessageBox::Warning, ui::text::kFolderMissing.arg(folder)); }},
        {"join done", [] { return ShowMessage(QMessageBox::Information, ui::text::kJoinDone); }},
        {"join failed",
         [&] {
             return ShowMessage(QMessageBox::Critical,
                                ui::text::kJoinFailed + QStringLiteral("\n\n") + joinerMessage);
         }},
        {"one-key join failed",
         [&] {
             return ShowMessage(QMessageBox::Warning,
                                QStringLiteral("视频合并失败，分段文件已保留：\n") + folder +
                                    QStringLiteral("\n\n") + joinerMessage);
         }},
        {"one-key done", [] { return app::OneKeyDownloadWindow::ShowClosingMessage({}); }},
        {"one-key done, joined",
         [&] {
             return app::OneKeyDownloadWindow::ShowClosingMessage(
                 {}, (folder + QStringLiteral(".flv")).toStdString());
         }},
        {"one-key done, joined with a note",
         [&] {
             return app::OneKeyDownloadWindow::ShowClosingMessage(
                 {}, (folder + QStringLiteral(".flv")).toStdString(),
                 app::JoinFormatNote(mp4Note.toStdString(), formatProblem.toStdString()));
         }},
        {"batch done", [&] { return ShowMessage(QMessageBox::NoIcon, batchDone); }},
        {"batch done with failures and notes",
         [&] {
             return ShowMessage(QMessageBox::Warning,
                                batchDone + batchFailures + QStringLiteral("\n\n") + title +
                                    QStringLiteral(": ") +
                                    app::JoinFormatNote(mp4Note.toStdString()));
         }},
        {"settings problem at start",
         [&] { return ShowMessage(QMessageBox::Critical, formatProblem); }},
    };

    QStringList problems;
    // Screens form the outer loop. Offscreen with kScreens that makes 15 messages on each of three
    // screens, 45 boxes in all.
    for (QScreen* screen : QGuiApplication::screens()) {
        for (const Message& message : messages) {
            QMessageBox* box = message.show();
            QVERIFY(box != nullptr);
            // The box is hidden before it changes screen, because it was already shown on the
            // first one.
            box->hide();
            box->setScreen(screen);
            // Placing the box 40 px inside the screen's available area keeps it on that screen
            // when it is shown again.
            box->move(screen->availableGeometry().topLeft() + QPoint(40, 40));
            // When shown again, the box sizes itself for this screen's width, which decides where
            // its text wraps.
            box->show();
            QVERIFY(QTest::qWaitForWindowExposed(box));
            for (const QString& problem : MessageProblems(box)) {
                problems << screen->name() + QLatin1Char('/') + QLatin1String(message.name) +
                                QStringLiteral(": ") + problem;
            }
            // Each box is deleted before the next one is made, so no box is left over from one
            // message to the next.
            delete box;
        }
    }
    for (const QString& problem : problems) qWarning("%s", qPrintable(problem));
    QVERIFY2(
        problems.isEmpty(),
        qPrintable(
            QStringLiteral("%1 message box texts are cut (listed above)").arg(problems.size())));
}

void LayoutTest::standardButtonsAndDialogsAreChinese() {
    // Qt's own buttons.
    QMessageBox box(QMessageBox::Question, ui::text::kMessageCaption, ui::text::kPaidVideo,
                    QMessageBox::Ok | QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    const QList<QPair<QMessageBox::StandardButton, QString>> buttons = {
        {QMessageBox::Ok, QStringLiteral("确定")},
        {QMessageBox::Yes, QStringLiteral("是")},
        {QMessageBox::No, QStringLiteral("否")},
        {QMessageBox::Cancel, QStringLiteral("取消")},
    };
    // WithoutAccessKey strips a trailing key such as "(&O)", so only the translated word is
    // compared.
    for (const auto& [button, caption] : buttons)
        QCOMPARE(WithoutAccessKey(box.button(button)->text()), caption);

    // The merge window's save dialog.
    app::MergeWindow merge;
    merge.show();
    // Clicking 按钮5 opens the save dialog that is looked up next.
    auto* browse = merge.findChild<QPushButton*>(QStringLiteral("按钮5"));
    QVERIFY(browse != nullptr);
    browse->click();
    // The dialog's labels are found by the object names of Qt's own widget-based file dialog, so
    // these checks pass only if that dialog is used.
    auto* dialog = merge.findChild<QFileDialog*>(QStringLiteral("通用对话框1"));
    QVERIFY(dialog != nullptr);
    // The value is polled, because the click can return before the dialog is visible.
    QTRY_VERIFY(dialog->isVisible());
    const QList<QPair<const char*, QString>> labels = {
        {"lookInLabel", QStringLiteral("查找范围：")},
        {"fileNameLabel", QStringLiteral("文件名称：")},
        {"fileTypeLabel", QStringLiteral("文件类型：")},
    };
    for (const auto& [name, text] : labels) {
        auto* label = dialog->findChild<QLabel*>(QLatin1String(name));
        QVERIFY2(label != nullptr, name);
        // "(&N)" is removed first because it can stand before the colon, as in "文件名称(&N)：". The
        // expression in WithoutAccessKey removes a key only at the end.
        QCOMPARE(WithoutAccessKey(label->text().remove(QStringLiteral("(&N)"))), text);
    }
    QStringList captions;
    // Only visible buttons are collected, since the dialog also holds buttons it does not show.
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
        if (button->isVisible()) captions << WithoutAccessKey(button->text());
    }
    QVERIFY2(captions.contains(QStringLiteral("保存")),
             qPrintable(captions.join(QLatin1Char(' '))));
    QVERIFY2(captions.contains(QStringLiteral("取消")),
             qPrintable(captions.join(QLatin1Char(' '))));
    // Rejecting closes the dialog so it does not remain open after the test.
    dialog->reject();
}

// A main of its own, instead of QTEST_MAIN, so the platform can be given its screens before
// QApplication reads QT_QPA_PLATFORM.
int main(int argc, char** argv) {
    // Offscreen, the platform shows the screens above; elsewhere the screens it has.
    QTemporaryDir screens;
    // Only the bare "offscreen" value is changed. A platform string that already carries options,
    // or any other platform, is left as it is.
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen" && screens.isValid()) {
        const QString file = screens.filePath(QStringLiteral("screens.json"));
        QFile json(file);
        // write stops at the string's terminating null. If the write fails, the variable is left
        // unchanged and the default screens are used.
        if (json.open(QIODevice::WriteOnly) && json.write(kScreens) > 0) {
            json.close();
            // The configfile option makes the offscreen platform read the three screens from the
            // file.
            qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(file));
        }
    }
    QApplication application(argc, argv);
    application.setAttribute(Qt::AA_Use96Dpi, true);  // as QTEST_MAIN does
    LayoutTest test;
    // qExec is given the same arguments, so QtTest's own options still select and filter test
    // functions.
    return QTest::qExec(&test, argc, argv);
}

#include "layout_test.moc"
