// The program's own skin: a style sheet held as a resource, applied to every window.
#pragma once

namespace flvgrab::app {

// Applies the skin to the whole application (first thing when the main window is created).
void AttachSkin();
// Removes it again (exit clean-up).
void DetachSkin();

}  // namespace flvgrab::app
