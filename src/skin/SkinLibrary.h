// The program's skin. One instance lives from start (before the main window) to exit. It holds
// either our own style, worn through hooks the desktop program supplies, or a skinning kit held
// as a DLL image and loaded from memory, whose SkinH_AttachRes and SkinH_Detach it calls.
//
// Desktop use:
//   SkinLibrary skin(styleSheetBytes, {.apply = ..., .remove = ...});  // at start
//   skin.Attach();   // first thing when the main window is created
//   skin.Detach();   // in the exit clean-up, while the application still exists
#pragma once

#include "skin/MemoryImage.h"

#include <functional>
#include <string>
#include <string_view>

namespace flvgrab {

class SkinLibrary {
  public:
    struct Hooks {
        std::function<void(std::string_view style)> apply;  // give every window the style
        std::function<void()> remove;                       // back to the ordinary look
    };

    // Our own skin: the style's bytes (a compiled-in resource of the desktop program).
    SkinLibrary(std::string style, Hooks hooks);

    // A skinning kit: its DLL image is loaded from memory here; attach hands it `skinData`.
    // The kit's functions are called only when its machine is the host's.
    struct KitImage {
        std::string_view bytes;
    };
    SkinLibrary(KitImage library, std::string skinData, const ImportResolver& resolver = {});

    // Detaches when still attached, then releases the library image.
    ~SkinLibrary();

    SkinLibrary(const SkinLibrary&) = delete;
    SkinLibrary& operator=(const SkinLibrary&) = delete;

    // Once; again while attached does nothing. Without a kit library or its export, nothing.
    void Attach();
    // Once after Attach; otherwise nothing.
    void Detach();

    bool attached() const { return attached_; }
    const std::string& style() const { return style_; }
    // The kit's library image, or nullptr (our own style, or a library that did not load).
    const MemoryImage* image() const { return image_.get(); }

  private:
    std::string style_;
    Hooks hooks_;
    std::string skinData_;
    MemoryImageHandle image_;
    bool attached_ = false;
};

}  // namespace flvgrab
