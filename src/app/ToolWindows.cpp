/*
 * Keeps a process-wide map from tool-window kind to factory. Registering a kind again replaces its
 * factory. Opening calls the factory and shows its result as a window that deletes itself on
 * close.
 */
#include "app/ToolWindows.h"

#include <map>

namespace flvgrab::app {

namespace {
std::map<ToolWindow, ToolWindowFactory>& Factories() {
    static std::map<ToolWindow, ToolWindowFactory> factories;
    return factories;
}
}  // namespace

void RegisterToolWindow(ToolWindow which, ToolWindowFactory factory) {
    Factories()[which] = std::move(factory);
}

QWidget* OpenToolWindow(ToolWindow which) {
    auto found = Factories().find(which);
    if (found == Factories().end() || !found->second) return nullptr;
    QWidget* window = found->second();
    if (window == nullptr) return nullptr;
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    return window;
}

}  // namespace flvgrab::app
