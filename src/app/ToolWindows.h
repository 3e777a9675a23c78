// The tool windows that the main window's menu "工具" opens. Each tool window registers how it
// is made, so the main window needs no knowledge of them.
#pragma once

#include <QWidget>

#include <functional>

namespace flvgrab::app {

enum class ToolWindow { Batch, Merge };

using ToolWindowFactory = std::function<QWidget*()>;

void RegisterToolWindow(ToolWindow which, ToolWindowFactory factory);

// Opens a fresh window of that kind, not modal and without parent; nullptr when none is
// registered.
QWidget* OpenToolWindow(ToolWindow which);

}  // namespace flvgrab::app
