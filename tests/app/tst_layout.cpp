// Every window table, built with the program's own skin and font: each control that shows a
// text shows all of it. A label's text, wrapped at its width, fits its height; a one-line text
// (a button, a check box, a link, a progress line) fits its width and height; and every control
// lies inside its window.
#include "AppTestSupport.h"

#include "app/Skin.h"
#include "ui/Layout.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTextDocument>

#include <climits>
#include <memory>

using namespace flvgrab;
using namespace flvgrab::apptest;

namespace {

struct Table {
    const char* name;
    const ui::WindowSpec& (*layout)();
    // Texts that a control shows later on (the progress lines), by designer name.
    QList<QPair<QString, QString>> laterTexts;
};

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
          {QStringLiteral("透明标签1"), ui::text::kBatchMerging}}},
        {"MergeWindow", &ui::MergeWindowLayout, {}},
    };
}

// The text a control shows, as plain text ("<a href=...>X</a>" gives X).
QString ShownText(QWidget* widget) {
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
    auto* label = qobject_cast<QLabel*>(widget);
    if (label == nullptr) return {};
    if (label->textFormat() == Qt::RichText) {
        QTextDocument document;
        document.setHtml(label->text());
        return document.toPlainText();
    }
    return label->text();
}

// Where a button's or check box's caption is drawn, as the style lays it out.
QRect CaptionRect(QAbstractButton* button) {
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    const bool check = qobject_cast<QCheckBox*>(button) != nullptr;
    return button->style()->subElementRect(
        check ? QStyle::SE_CheckBoxContents : QStyle::SE_PushButtonContents, &option, button);
}

// Empty when `text` fits `widget` as it is built; otherwise what does not fit.
QString Problem(QWidget* widget, const QString& text) {
    const QFontMetrics metrics(widget->font());
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        const QRect area = CaptionRect(button);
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
    const QRect area = label->contentsRect();
    // Lines are laid out from the top; a centred label needs the same height.
    const int flags = static_cast<int>(label->alignment() & Qt::AlignHorizontal_Mask) |
                      Qt::AlignTop | (label->wordWrap() ? Qt::TextWordWrap : 0);
    const QRect needed = metrics.boundingRect(QRect(0, 0, area.width(), INT_MAX), flags, text);
    if (needed.height() > area.height() || needed.width() > area.width()) {
        return QStringLiteral("text needs %1 x %2, has %3 x %4")
            .arg(needed.width())
            .arg(needed.height())
            .arg(area.width())
            .arg(area.height());
    }
    return {};
}

}  // namespace

class LayoutTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void everyTextFitsItsControlInTheSkin();
};

void LayoutTest::initTestCase() {
    // The skin's font must be there, or the measurements would be of a fallback face.
    QVERIFY2(QFontDatabase::families().contains(QStringLiteral("Noto Sans CJK SC")),
             "Noto Sans CJK SC is not installed (fonts-noto-cjk, scripts/setup)");
    app::AttachSkin();
    QVERIFY(!qApp->styleSheet().isEmpty());
}

void LayoutTest::everyTextFitsItsControlInTheSkin() {
    QStringList problems;
    for (const Table& table : Tables()) {
        const ui::WindowSpec& spec = table.layout();
        QWidget window;
        window.resize(spec.width, spec.height);
        ui::BuildControls(&window, &window, spec);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        for (const ui::ControlSpec& control : spec.controls) {
            auto* widget = window.findChild<QWidget*>(control.name);
            if (widget == nullptr) continue;  // timers, the browser view
            if (control.kind == ui::ControlKind::PictureBox) continue;
            if (qobject_cast<QLabel*>(widget) == nullptr &&
                qobject_cast<QAbstractButton*>(widget) == nullptr) {
                continue;
            }
            const QString where = QString::fromUtf8(table.name) + QLatin1Char('/') + control.name;
            // A text that runs past the window's edge is cut there.
            if (!QRect(0, 0, spec.width, spec.height).contains(widget->geometry())) {
                problems << where + QStringLiteral(": lies outside the window");
            }
            QStringList texts{ShownText(widget)};
            for (const auto& [name, text] : table.laterTexts) {
                if (name == control.name) texts << text;
            }
            for (const QString& text : texts) {
                const QString problem = Problem(widget, text);
                if (!problem.isEmpty()) {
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
    QVERIFY2(problems.isEmpty(),
             qPrintable(QStringLiteral("%1 texts do not fit (listed above)").arg(problems.size())));
}

QTEST_MAIN(LayoutTest)
#include "tst_layout.moc"
