/*
 * Builds the main window from its layout description and wires its controls and menus to the
 * analyze, play, resolve and tool-window actions. Analyze fetches and classifies the page on the
 * UI thread, then shows a message, opens a one-key window that a worker resolves, or lists a
 * channel or show page on a worker that posts each row back. A generation counter ties posted rows
 * to the Analyze that started them. Closing asks about running work, stops it, closes the other
 * windows and emits ProgramEnding, which EndProgramWhenClosed turns into a queued quit.
 */
#include "app/MainWindow.h"

#include "app/DefaultAction.h"
#include "app/MessageBoxes.h"
#include "app/OneKeyDownloadWindow.h"
#include "app/PlayWindow.h"
#include "app/QtText.h"
#include "app/RunningWork.h"
#include "app/ServiceInForce.h"
#include "app/Skin.h"
#include "app/SplashWindow.h"
#include "app/ToolWindows.h"
#include "app/UiThread.h"
#include "app/WorkerThreads.h"
#include "files/AppFiles.h"
#include "files/Folders.h"
#include "resolve/Analyze.h"
#include "site/Endpoints.h"
#include "ui/Layout.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QTreeWidget>

#include <memory>

namespace flvgrab::app {

namespace {

// Returns the first action whose text matches exactly, or null when none does.
QAction* FindAction(QMenu* menu, const QString& text) {
    for (QAction* action : menu->actions()) {
        if (action->text() == text) return action;
    }
    return nullptr;
}

}  // namespace

MainWindow::MainWindow() {
    const ui::WindowLayout& windowLayout = ui::MainWindowLayout();
    setObjectName(windowLayout.role);
    setWindowTitle(windowLayout.caption);

    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("MainWindowClient"));
    setCentralWidget(central);
    // The controls are built into the central widget and looked up below by the object names the
    // layout gives them, so those names must match the layout.
    ui::BuildControls(central, this, windowLayout);

    address_ = central->findChild<QLineEdit*>(QStringLiteral("编辑框1"));
    analyze_ = central->findChild<QPushButton*>(QStringLiteral("按钮1"));
    quality_ = central->findChild<QComboBox*>(QStringLiteral("组合框1"));
    link_ = central->findChild<QLabel*>(QStringLiteral("超级链接框1"));
    list_ = central->findChild<QTreeWidget*>(QStringLiteral("超级列表框1"));
    explanation_ = central->findChild<QLabel*>(QStringLiteral("透明标签1"));

    // Menus marked for the bar go into the menu bar. A menu that is not becomes the list's pop-up,
    // parented to the window; if there were several, the last one would win.
    for (const ui::MenuLayout& menuLayout : windowLayout.menus) {
        QMenu* menu = menuLayout.inMenuBar ? menuBar()->addMenu(menuLayout.title)
                                           : new QMenu(menuLayout.title, this);
        menu->setObjectName(menuLayout.name);
        for (const QString& item : menuLayout.items) menu->addAction(item);
        if (!menuLayout.inMenuBar) listMenu_ = menu;
    }
    // The tools menu is found by object name among the menu bar's children.
    QMenu* tools = menuBar()->findChild<QMenu*>(QStringLiteral("工具"));
    connect(FindAction(listMenu_, QStringLiteral("播放")), &QAction::triggered, this,
            &MainWindow::PlaySelected);
    connect(FindAction(listMenu_, QStringLiteral("取真实下载地址")), &QAction::triggered, this,
            &MainWindow::ResolveSelected);
    connect(FindAction(tools, QStringLiteral("一键批量下载")), &QAction::triggered, this,
            &MainWindow::OpenBatchWindow);
    connect(FindAction(tools, QStringLiteral("视频合并工具")), &QAction::triggered, this,
            &MainWindow::OpenMergeWindow);
    connect(FindAction(tools, QStringLiteral("更多精品软件")), &QAction::triggered, this,
            &MainWindow::OpenMakerPage);

    connect(analyze_, &QPushButton::clicked, this, &MainWindow::AnalyzePage);
    connect(link_, &QLabel::linkActivated, this, &MainWindow::OpenMakerPage);
    connect(list_, &QTreeWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { listMenu_->popup(list_->viewport()->mapToGlobal(at)); });
    // Clicks on the explanation label are caught in eventFilter.
    explanation_->installEventFilter(this);

    // The design size is the whole window; the client area lies below the menu bar.
    setGeometry(windowLayout.left, windowLayout.top, windowLayout.width, windowLayout.height);
}

void MainWindow::Created(bool showSplash) {
    AttachSkin();
    if (showSplash) {
        SplashWindow splash;
        splash.Run();
    }
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Each running tool window's description becomes one line of the question.
    const QList<RunningWindow> running = FindRunningWork(this);
    if (!running.isEmpty()) {
        QStringList names;
        for (const RunningWindow& entry : running) names << entry.description;
        // Titles come from the web: the question's text is plain.
        std::unique_ptr<QMessageBox> question(
            MakeQuestion(ui::text::kQuitQuestion.arg(names.join(QLatin1Char('\n'))),
                         QStringLiteral("QuitQuestion"), this));
        // Any answer but Yes keeps the window open and the program running.
        if (question->exec() != QMessageBox::Yes) {
            event->ignore();
            return;
        }
        // Asked again: the answer may have taken a while, and work may have ended or begun.
        for (const RunningWindow& entry : FindRunningWork(this)) entry.work->StopRunningWork();
    }
    // Only visible windows are closed; hidden ones are left as they are.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window != this && window->isVisible()) window->close();
    }
    event->accept();
    // Emitted after the close is accepted; EndProgramWhenClosed queues the quit from this signal.
    emit ProgramEnding();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // Only a left-button press on the explanation label is consumed; every other event goes to the
    // base filter.
    if (watched == explanation_ && event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        WriteAndOpenExplanationFile();
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::AnalyzePage() {
    list_->clear();
    // Clearing the list and bumping the generation together make AppendListingRow drop rows still
    // posted by an earlier Analyze's worker.
    const unsigned generation = ++listGeneration_;

    FetchOptions fetchOptions;
    // The page is read on this thread; the window stays responsive while it arrives.
    fetchOptions.beforeRead = [] { QCoreApplication::processEvents(); };
    const FetchedPage page = FetchAndClassify(ToText(address_->text()), fetchOptions);

    // Paid pages only bring up a message; a single video opens a one-key window for the typed
    // address.
    switch (page.kind) {
        case PageKind::Paid:
            ShowMessage(QMessageBox::Information, ui::text::kPaidVideo);
            return;
        case PageKind::SingleVideo:
            OpenOneKeyWindowAndResolve(address_->text());
            return;
        case PageKind::Channel:
        case PageKind::Show: {
            // The worker holds the window only through a QPointer, never by a raw pointer.
            QPointer<QObject> self(this);
            const bool channel = page.kind == PageKind::Channel;
            // The page text is copied into the worker, and the listing runs off the UI thread,
            // posting one row at a time.
            StartWorker([self, generation, channel, pageText = page.pageText] {
                auto post = [&](const ListingRow& row) {
                    // The row texts become QStrings on the worker and travel by value into the
                    // posted call.
                    PostToWindow(self, [self, generation, title = ToQString(row.title),
                                        address = ToQString(row.address)] {
                        static_cast<MainWindow*>(self.data())
                            ->AppendListingRow(generation, title, address);
                    });
                };
                if (channel) {
                    ListChannelPage(pageText, post);
                } else {
                    ListShowPage(pageText, post);
                }
            });
            return;
        }
    }
}

void MainWindow::AppendListingRow(unsigned generation, const QString& title,
                                  const QString& address) {
    // A stale generation means the row belongs to an earlier Analyze and is dropped.
    if (generation != listGeneration_) return;
    auto* item = new QTreeWidgetItem(list_);
    // The title goes in column 0 and the address in column 1, which SelectedAddress reads back.
    item->setText(0, title);
    item->setText(1, address);
}

OneKeyDownloadWindow* MainWindow::OpenOneKeyWindowAndResolve(const QString& pageAddress) {
    // The window is shown before resolution starts; the worker fills in its caption and segments
    // as they arrive.
    auto* window = new OneKeyDownloadWindow();
    window->show();
    const Text targetPageAddress = ToText(pageAddress);
    // The quality and the service settings are read here on the UI thread and copied into the
    // worker, so later changes in the window do not affect this resolution.
    const Quality quality = QualityFromSelection(quality_->currentIndex());
    window->SetSource(pageAddress, QString::fromLatin1(QualityDigit(quality)));
    const ServiceSettings settings = CurrentServiceSettings();
    QPointer<QObject> target(window);
    StartWorker([target, targetPageAddress, quality, settings] {
        ResolutionSink sink;
        // The sink's callbacks run on the worker thread; each one posts a call to the window and
        // reaches it only through the QPointer.
        sink.onTitle = [&](const Text& title) {
            PostToWindow(target, [target, caption = ToQString(title)] {
                static_cast<OneKeyDownloadWindow*>(target.data())->SetCaption(caption);
            });
        };
        sink.onRecord = [&](const SegmentRecord& record) {
            PostToWindow(target,
                         [target, address = ToQString(record.address),
                          state = ToQString(record.state), size = ToQString(record.displaySize)] {
                             static_cast<OneKeyDownloadWindow*>(target.data())
                                 ->AppendSegment(address, state, size);
                         });
        };
        ResolveSingleVideo(targetPageAddress, quality, settings, sink);
    });
    return window;
}

QString MainWindow::SelectedAddress() const {
    QTreeWidgetItem* item = list_->currentItem();
    // No current item, or one that is no longer selected, gives an empty address.
    if (item == nullptr || !item->isSelected()) return {};
    return item->text(1);
}

void MainWindow::PlaySelected() {
    // The play window gets whatever SelectedAddress returns, an empty address included.
    OpenPlayWindow()->Play(SelectedAddress(), QualityFromSelection(quality_->currentIndex()));
}

void MainWindow::ResolveSelected() {
    OpenOneKeyWindowAndResolve(SelectedAddress());
}

void MainWindow::OpenBatchWindow() {
    OpenToolWindow(ToolWindow::Batch);
}

void MainWindow::OpenMergeWindow() {
    OpenToolWindow(ToolWindow::Merge);
}

void MainWindow::OpenMakerPage() {
    // MakerPage is a build constant; when it is empty there is no home page, and the About box is
    // shown instead.
    const QString page = QString::fromUtf8(MakerPage);
    if (page.isEmpty()) {
        ShowAbout();
        return;
    }
    OpenWithDefaultAction(QUrl(page));
}

QMessageBox* MainWindow::ShowAbout() {
    // The documentation folder next to the executable is filled into the text, shown as plain text
    // so nothing in it is read as markup.
    auto* box = new QMessageBox(QMessageBox::Information, ui::text::kAboutCaption,
                                ui::text::kAboutText.arg(QString::fromStdString(
                                    DocumentationFolder(ExecutableFolder()).string())),
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("AboutBox"));
    box->setTextFormat(Qt::PlainText);
    // Not modal, and deleted when closed, so the returned pointer is valid only until the box
    // closes.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->show();
    return box;
}

void MainWindow::WriteAndOpenExplanationFile() {
    const std::filesystem::path file = ProgramFolder() / kExplanationFileName;
    WriteTextFile(file, ExplanationFileText());  // a failure still opens the path
    OpenWithDefaultAction(QUrl::fromLocalFile(QString::fromStdString(file.string())));
}

void EndProgramWhenClosed(MainWindow& window) {
    // Queued: the loop ends after the close has run to its end, whatever other windows are open.
    QObject::connect(&window, &MainWindow::ProgramEnding, QCoreApplication::instance(),
                     &QCoreApplication::quit, Qt::QueuedConnection);
}

}  // namespace flvgrab::app
