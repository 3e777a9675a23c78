/*
 * Builds the schedule every download window uses: one job at a time, the standard connection count
 * and transfer settings, no joining by the scheduler, and each file started through StartDownload.
 */
#include "app/DesktopSchedule.h"

#include "engine/ProgramProgress.h"

namespace flvgrab::app {

ScheduleSettings DesktopSchedule() {
    ScheduleSettings settings;
    settings.jobs = 1;
    settings.connections = kStandardConnections;
    settings.transfer = StandardTransferSettings();
    settings.joinWhenReady = false;
    settings.start = [](std::string address, std::filesystem::path target,
                        TransferSettings transfer, TransferObserver observer) {
        return StartDownload(std::move(address), std::move(target), std::move(transfer),
                             std::move(observer));
    };
    return settings;
}

}  // namespace flvgrab::app
