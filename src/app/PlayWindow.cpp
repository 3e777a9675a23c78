/*
 * Runs one shared player window that plays a resolved web video or a local file in a web engine
 * view. Each session gets a fresh PlayerPage, a fresh view and a PlaySession, whose page URL is
 * loaded. The page reports back through console lines prefixed "flvgrab:", which arrive in
 * OnReport. Play resolves the video on a worker and posts the plan back, guarded by a generation
 * count. The plan either plays segments, refuses a paid video and closes, or falls back to the
 * site's player in a default-profile page.
 */
#include "app/PlayWindow.h"

#include "app/BrowserNetwork.h"
#include "app/MessageBoxes.h"
#include "app/PlayerService.h"
#include "app/ServiceInForce.h"
#include "app/UiThread.h"
#include "app/WorkerThreads.h"
#include "play/PlayPlan.h"
#include "play/PlayerAddress.h"
#include "text/Text.h"
#include "ui/Layout.h"

#include <QCloseEvent>
#include <QVBoxLayout>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineView>

namespace flvgrab::app {

namespace {
// The QPointer turns null when the window deletes itself on close, so OpenPlayWindow then makes a
// new one.
QPointer<PlayWindow>& SharedPlayWindow() {
    static QPointer<PlayWindow> window;
    return window;
}
}  // namespace

PlayWindow* OpenPlayWindow() {
    QPointer<PlayWindow>& window = SharedPlayWindow();
    if (!window) window = new PlayWindow();
    window->show();
    return window;
}

PlayWindow* CurrentPlayWindow() {
    return SharedPlayWindow().data();
}

PlayerPage::PlayerPage() : QWebEnginePage(PlayerProfile()) {}

bool PlayerPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
    // Any other address is refused, including links followed from inside the player page.
    return url.scheme() == QLatin1String(kPlayerScheme);
}

void PlayerPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message,
                                          int, const QString& sourceId) {
    static const QString prefix = QStringLiteral("flvgrab:");
    // Lines without the prefix, or from pages outside the player scheme, are ignored.
    if (!message.startsWith(prefix) || QUrl(sourceId).scheme() != QLatin1String(kPlayerScheme))
        return;
    const QString rest = message.mid(prefix.size());
    // With "flvgrab:error bad data", the event is "error" and the detail is "bad data". With
    // "flvgrab:first-frame" there is no space, so left(-1) takes the whole rest and the detail is
    // empty.
    const qsizetype space = rest.indexOf(QLatin1Char(' '));
    emit reported(rest.left(space), space < 0 ? QString() : rest.mid(space + 1));
}

PlayWindow::PlayWindow() {
    const ui::WindowLayout& windowLayout = ui::PlayWindowLayout();
    setObjectName(windowLayout.role);
    setAttribute(Qt::WA_DeleteOnClose);
    // No caption text: Qt would show the program's name in place of an empty one.
    setWindowTitle(windowLayout.caption.isEmpty() ? ui::text::kBlankCaption : windowLayout.caption);
    // The view fills the window, also when it is resized.
    auto* layout = new QVBoxLayout(this);
    // There are no margins, so the view covers the whole window.
    layout->setContentsMargins(0, 0, 0, 0);
    // MakeView adds to layout(), so the layout must exist first.
    view_ = MakeView();
    setGeometry(windowLayout.left, windowLayout.top, windowLayout.width, windowLayout.height);
}

QWebEngineView* PlayWindow::MakeView() {
    const ui::ControlLayout& place = ui::PlayWindowLayout().controls.front();
    auto* view = new QWebEngineView(this);
    view->setObjectName(place.name);
    view->setGeometry(place.left, place.top, place.width, place.height);
    layout()->addWidget(view);
    return view;
}

PlayWindow::~PlayWindow() = default;

void PlayWindow::closeEvent(QCloseEvent* event) {
    // Transfers stop with the window, not when the engine gets round to dropping its requests.
    if (session_) session_->End();
    QWidget::closeEvent(event);
}

void PlayWindow::StartSession() {
    // A worker still resolving the previous video sees a changed generation and drops its plan.
    ++generation_;
    playbackError_.clear();
    // firstFrame is emitted again for the new video.
    firstFrameShown_ = false;
    // A fresh page for every video: nothing of the last one's playback carries over.
    auto* page = new PlayerPage();
    connect(page, &PlayerPage::reported, this, &PlayWindow::OnReport);
    connect(page, &QWebEnginePage::fullScreenRequested, this,
            [this](QWebEngineFullScreenRequest request) {
                request.accept();
                if (request.toggleOn()) {
                    showFullScreen();
                } else {
                    showNormal();
                }
            });
    // Replacing the pointer destroys the previous session.
    session_ = std::make_unique<PlaySession>();
    ShowPage(page);
    page->setUrl(session_->PageUrl());
}

void PlayWindow::Play(const QString& pageAddress, Quality quality) {
    // The engine works in ANSI text, so the player address is converted back to UTF-8 for QUrl.
    const Text address = Utf8ToAnsi(pageAddress.toStdString());
    playerAddress_ = QUrl(QString::fromStdString(AnsiToUtf8(PlayerAddressFor(address))));
    // The page loads while the video is resolved.
    StartSession();
    SetState(State::Resolving);
    const unsigned generation = generation_;
    const ServiceSettings settings = CurrentServiceSettings();
    QPointer<QObject> self(this);
    StartWorker([self, generation, address, quality, settings] {
        PlayPlan plan = PlanPlayback(address, quality, settings);
        PostToWindow(self, [self, generation, plan = std::move(plan)] {
            auto* window = static_cast<PlayWindow*>(self.data());
            // A later Play or PlayFile has started another session, so this plan is stale.
            if (generation != window->generation_) return;
            switch (plan.outcome) {
                case PlayOutcome::Play: {
                    std::vector<PlaySource> sources;
                    std::vector<double> seconds;
                    for (const PlaySegment& segment : plan.segments) {
                        sources.push_back({segment.address, {}});
                        seconds.push_back(segment.seconds);
                    }
                    // Each segment's duration goes into the playlist in segment order.
                    window->session_->Ready(std::move(sources), PlaylistJson("flv", seconds),
                                            "video/x-flv");
                    window->SetState(State::Playing);
                    break;
                }
                case PlayOutcome::Paid:
                    window->session_->End();
                    window->SetState(State::Refused);
                    ShowMessage(QMessageBox::Information, ui::text::kPaidVideo);
                    // The window deletes itself on close.
                    window->close();
                    break;
                case PlayOutcome::Fallback:
                    window->ShowSitePlayer();
                    break;
            }
        });
    });
}

void PlayWindow::PlayFile(const std::filesystem::path& file) {
    playerAddress_ = QUrl();
    StartSession();
    std::string extension = file.extension().string();
    // The extension is lowered so that ".MP4" also counts; any other extension plays as FLV.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool mp4 = extension == ".mp4";
    // There is one source with an empty address and the file's path, and one playlist entry of 0
    // seconds.
    session_->Ready({{std::string(), file}}, PlaylistJson(mp4 ? "mp4" : "flv", {0}),
                    mp4 ? "video/mp4" : "video/x-flv");
    SetState(State::Playing);
}

void PlayWindow::ShowPage(QWebEnginePage* page) {
    // A view keeps the one page it was given for its whole life: the browser engine's widgets
    // of this version do not take well to a page swapped out and deleted apart from its view.
    QWebEngineView* shown = view_;
    // A new view is added before the old one leaves, so the layout always holds one.
    view_ = MakeView();
    if (page) {
        // The page is parented to its view, so it is deleted together with that view.
        page->setParent(view_);
        view_->setPage(page);
    }
    layout()->removeWidget(shown);
    shown->hide();
    // The old view and its page are deleted later, from the event loop, not inside this call.
    shown->deleteLater();
}

void PlayWindow::ShowSitePlayer() {
    session_->End();
    // The view's own page, in the default profile: no way to the player scheme.
    ShowPage(nullptr);
    // The page needs the browser setup to load the site's own player.
    PrepareBrowserPage(view_->page());
    view_->setUrl(playerAddress_);
    SetState(State::Fallback);
}

void PlayWindow::SetState(State state) {
    // Setting the same state again emits nothing.
    if (state_ == state) return;
    state_ = state;
    emit stateChanged(state);
}

void PlayWindow::OnReport(const QString& event, const QString& detail) {
    if (event == QLatin1String("first-frame")) {
        // Only the first report in a session emits; StartSession clears the flag.
        if (!firstFrameShown_) {
            firstFrameShown_ = true;
            emit firstFrame();
        }
    } else if (event == QLatin1String("error")) {
        // An error without detail is recorded as "error".
        playbackError_ = detail.isEmpty() ? event : detail;
    }
}

}  // namespace flvgrab::app
