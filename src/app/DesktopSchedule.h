// How the download windows run their files.
#pragma once

#include "engine/Scheduler.h"

namespace flvgrab::app {

// One file at a time, through StartDownload (which the program-wide progress follows), with
// the [network] settings of the settings file; the windows join the files themselves.
ScheduleSettings DesktopSchedule();

}  // namespace flvgrab::app
