// The message every failed download brings up.
#pragma once

namespace flvgrab::app {

// Shows "下载失败！" (error icon) for every download that fails, whatever thread reports it.
// Installed at start; RemoveDownloadFailureMessage undoes it at exit.
void InstallDownloadFailureMessage();
void RemoveDownloadFailureMessage();

}  // namespace flvgrab::app
