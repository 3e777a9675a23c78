/*
 * Drives the skin along one of two paths, fixed when the object is built. With no loaded image it
 * uses the host's apply and remove hooks. With a loaded image it calls the kit's exports through
 * the Windows calling convention, and only on x86-64 hosts. attached_ guards both paths, so each
 * successful Attach is matched by at most one Detach. The destructor detaches before the image is
 * released.
 */
#include "skin/SkinLibrary.h"

#include <utility>

namespace flvgrab {
namespace {

#if defined(__x86_64__)
// The kit's functions use the Windows calling convention.
using AttachResFunction = int(__attribute__((ms_abi)) *)(const void* skin, int length,
                                                         const char* password, int, int, int);
using DetachFunction = int(__attribute__((ms_abi)) *)();
#endif

}  // namespace

SkinLibrary::SkinLibrary(std::string style, Hooks hooks)
    : style_(std::move(style)), hooks_(std::move(hooks)) {}

// When the load fails, image_ stays null. hooks_ is empty in this case, so Attach then returns
// without attaching.
SkinLibrary::SkinLibrary(KitImage library, std::string skinData, const ImportResolver& resolver)
    : skinData_(std::move(skinData)), image_(LoadMemoryImage(library.bytes, resolver)) {}

SkinLibrary::~SkinLibrary() {
    Detach();
    // The image is released explicitly after Detach, so the kit's detach export is still mapped
    // while it runs.
    image_.reset();
}

void SkinLibrary::Attach() {
    if (attached_) return;
    if (!image_) {
        if (!hooks_.apply) return;
        hooks_.apply(style_);
        attached_ = true;
        return;
    }
#if defined(__x86_64__)
    // An image for another machine loads, but its exports are never called. attached_ stays false,
    // so Detach does nothing either.
    if (!image_->runsOnHost()) return;
    void* address = FindMemoryExport(image_.get(), "SkinH_AttachRes");
    if (!address) return;
    // The kit's answer is not looked at: a skin it refuses leaves the ordinary look.
    reinterpret_cast<AttachResFunction>(address)(skinData_.data(),
                                                 static_cast<int>(skinData_.size()), "", 0, 0, 0);
    attached_ = true;
#endif
}

void SkinLibrary::Detach() {
    if (!attached_) return;
    // attached_ is cleared before the work, so a second Detach, including the destructor's,
    // returns at once.
    attached_ = false;
    if (!image_) {
        if (hooks_.remove) hooks_.remove();
        return;
    }
#if defined(__x86_64__)
    if (void* address = FindMemoryExport(image_.get(), "SkinH_Detach"))
        reinterpret_cast<DetachFunction>(address)();
#endif
}

}  // namespace flvgrab
