// The program's skin (src/ui/skin/flvgrab.qss) in a real, offscreen Qt application.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>
#include <QTreeWidget>

namespace {

// One QApplication for the whole test program, built on first use; argc and argv are static
// because QApplication keeps referring to them.
QApplication& App() {
    static int argc = 1;
    static char name[] = "skin_style_tests";
    static char* argv[] = {name, nullptr};
    // The platform is chosen when the application is built, so the offscreen default must be set
    // first; a platform already named in the environment is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(argc, argv);
    return app;
}

// FLVGRAB_SKIN_QSS is the sheet's path, fixed at build time; a file that cannot be opened is
// reported and an empty sheet is returned.
QString Sheet() {
    QFile file(FLVGRAB_SKIN_QSS);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << FLVGRAB_SKIN_QSS;
    return QString::fromUtf8(file.readAll());
}

// Every Qt message raised during a test body, filled by Collect while it is the installed handler.
QStringList messages;
void Collect(QtMsgType, const QMessageLogContext&, const QString& message) {
    messages.append(message);
}

// Creates a W owned by parent at the given geometry; the text is set only for widget types that
// have setText, so combo boxes, trees and progress bars ignore it.
template <class W>
W* Place(QWidget* parent, int x, int y, int w, int h, const QString& text = {}) {
    auto* widget = new W(parent);
    widget->setGeometry(x, y, w, h);
    if constexpr (requires { widget->setText(text); }) widget->setText(text);
    return widget;
}

class StyleSheet : public ::testing::Test {
  protected:
    // The handler is installed after the sheet is set and the list cleared, so only messages
    // raised during the test body are collected.
    void SetUp() override {
        App().setStyleSheet(Sheet());
        messages.clear();
        previous_ = qInstallMessageHandler(Collect);
    }
    // The previous handler comes back before the sheet is cleared, so messages from removing the
    // sheet are not collected.
    void TearDown() override {
        qInstallMessageHandler(previous_);
        App().setStyleSheet(QString());
    }
    QtMessageHandler previous_ = nullptr;
};

TEST_F(StyleSheet, EveryKindOfControlIsStyledWithoutComplaint) {
    QWidget window;
    window.resize(600, 300);
    Place<QLineEdit>(&window, 11, 10, 365, 20, "http://v.youku.com/v_show/id_X.html");
    Place<QPushButton>(&window, 386, 7, 70, 25, "分析");
    Place<QLabel>(&window, 16, 40, 96, 16, "解析视频清晰度：");
    auto* combo = Place<QComboBox>(&window, 120, 39, 88, 20);
    combo->addItems({"标清画质", "超清画质"});
    auto* list = Place<QTreeWidget>(&window, 7, 72, 481, 100);
    list->setHeaderLabels({"视频列表", "地址"});
    list->addTopLevelItem(new QTreeWidgetItem(QStringList{"第一集", "http://x"}));
    Place<QProgressBar>(&window, 28, 180, 408, 18);
    Place<QCheckBox>(&window, 80, 206, 104, 16, "自动合并视频");
    // Showing and grabbing polishes and paints every control, which is when the sheet's rules are
    // applied to it; each Qt message then fails the test.
    window.show();
    window.grab();
    for (const QString& m : messages) ADD_FAILURE() << m.toStdString();
}

TEST_F(StyleSheet, ChineseTextIsSetInNotoSansCjkSc) {
    if (!QFontDatabase::families().contains("Noto Sans CJK SC"))
        GTEST_SKIP() << "Noto Sans CJK SC is not installed (scripts/setup installs fonts-noto-cjk)";
    QWidget window;
    auto* label = Place<QLabel>(&window, 0, 0, 120, 16, "共5个文件");
    window.show();
    // QFontInfo gives the font actually matched, not the one asked for.
    const QFontInfo font(label->font());
    EXPECT_EQ(font.family(), "Noto Sans CJK SC");
    EXPECT_EQ(font.pixelSize(), 12);
}

TEST_F(StyleSheet, LabelOverAProgressBarLeavesTheBarVisible) {
    QWidget window;
    window.resize(200, 40);
    auto* bar = Place<QProgressBar>(&window, 10, 10, 180, 18);
    // A full bar without text, so its fill covers the whole groove.
    bar->setValue(100);
    bar->setTextVisible(false);
    Place<QLabel>(&window, 20, 11, 160, 16, " ");  // the window's progress line, blank here
    window.show();
    // Point (100, 19) lies inside the bar (x 10 to 190, y 10 to 28) and under the label (x 20 to
    // 180, y 11 to 27), so it shows the bar only when the label paints no background.
    const QImage image = window.grab().toImage();
    EXPECT_EQ(image.pixelColor(100, 19).name(), "#a8ccf5");  // the bar's fill, not a label
}

// The windows give controls fixed sizes: the sheet must keep them and leave room for a line
// of text.
TEST_F(StyleSheet, FixedSizeControlsKeepTheirSizeAndRoomForText) {
    QWidget window;
    auto* edit = Place<QLineEdit>(&window, 0, 0, 365, 20, "地址");
    auto* combo = Place<QComboBox>(&window, 0, 30, 88, 20);
    combo->addItem("标清画质");
    auto* button = Place<QPushButton>(&window, 0, 60, 96, 24, "下载所有文件");
    auto* label = Place<QLabel>(&window, 0, 90, 96, 16, "解析视频清晰度：");
    window.show();
    // No minimum size of the sheet may grow a control past the size its window gives it.
    EXPECT_EQ(edit->size(), QSize(365, 20));
    EXPECT_EQ(combo->size(), QSize(88, 20));
    EXPECT_EQ(button->size(), QSize(96, 24));
    EXPECT_EQ(label->size(), QSize(96, 16));
    // A line of text needs the font's pixel height plus two; with a 12-pixel font that is 14.
    const int needed = QFontInfo(edit->font()).pixelSize() + 2;

    // initFrom copies the widget's state, rectangle, palette and font metrics but no frame width,
    // so a one-pixel frame is set here.
    QStyleOptionFrame editOption;
    editOption.initFrom(edit);
    editOption.lineWidth = 1;
    EXPECT_GE(
        edit->style()->subElementRect(QStyle::SE_LineEditContents, &editOption, edit).height(),
        needed);
    QStyleOptionComboBox comboOption;
    comboOption.initFrom(combo);
    EXPECT_GE(
        combo->style()
            ->subControlRect(QStyle::CC_ComboBox, &comboOption, QStyle::SC_ComboBoxEditField, combo)
            .height(),
        needed);
    QStyleOptionButton buttonOption;
    buttonOption.initFrom(button);
    EXPECT_GE(button->style()
                  ->subElementRect(QStyle::SE_PushButtonContents, &buttonOption, button)
                  .height(),
              needed);
    // For the label, the contents rectangle left inside its margins and frame must hold the line.
    EXPECT_GE(label->contentsRect().height(), needed);
}

}  // namespace
