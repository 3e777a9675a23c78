// The program's skin: our own style sheet, compiled in as a resource, worn by every window
// through the process-wide SkinLibrary.
#pragma once

namespace flvgrab::app {

// Constructs the process-wide SkinLibrary (at start, before the main window).
void CreateSkinLibrary();
// Attaches the skin (first thing when the main window is created); creates the library first
// when the start sequence did not.
void AttachSkin();
// Exit clean-up: detaches the skin and releases the library, while the application exists.
void ReleaseSkinLibrary();

}  // namespace flvgrab::app
