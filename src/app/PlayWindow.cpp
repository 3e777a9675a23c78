#include "app/PlayWindow.h"

#include "app/AppShell.h"
#include "text/Text.h"
#include "tools/PlayerAddress.h"
#include "ui/Layout.h"

#include <QVBoxLayout>
#include <QWebEngineView>

namespace flvgrab::app {

PlayWindow::PlayWindow() {
    const ui::WindowSpec& spec = ui::PlayWindowLayout();
    setObjectName(spec.role);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString());  // no caption text
    const ui::ControlSpec& place = spec.controls.front();
    view_ = new QWebEngineView(this);
    view_->setObjectName(place.name);
    PrepareBrowserPage(view_->page());
    view_->setGeometry(place.left, place.top, place.width, place.height);
    // The view fills the window, also when it is resized.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    setGeometry(spec.left, spec.top, spec.width, spec.height);
}

void PlayWindow::Play(const QString& pageAddress) {
    const Text address = PlayerAddressFor(Utf8ToAnsi(pageAddress.toStdString()));
    playerAddress_ = QUrl(QString::fromStdString(AnsiToUtf8(address)));
    view_->setUrl(playerAddress_);
}

}  // namespace flvgrab::app
