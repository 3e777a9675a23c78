/*
 * Hooks the engine's download-failure notifier to a critical message box, posted to the UI thread
 * because a failure may be reported from any thread.
 */
#include "app/DownloadFailureMessage.h"

#include "app/MessageBoxes.h"
#include "app/UiThread.h"
#include "engine/ProgramProgress.h"
#include "ui/Layout.h"

namespace flvgrab::app {

void InstallDownloadFailureMessage() {
    SetDownloadFailureNotifier(
        [] { PostToUi([] { ShowMessage(QMessageBox::Critical, ui::text::kDownloadFailed); }); });
}

void RemoveDownloadFailureMessage() {
    SetDownloadFailureNotifier({});
}

}  // namespace flvgrab::app
