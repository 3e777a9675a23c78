#include "fuzz/FuzzLoadImage.h"

#include "skin/MemoryImage.h"

#include <string_view>

namespace flvgrab::test {

bool FuzzLoadImage(const std::uint8_t* data, std::size_t size) {
    LoadOptions options;
    options.callEntryPoint = false;
    MemoryImage* image =
        LoadMemoryImage(std::string_view(reinterpret_cast<const char*>(data), size), {}, options);
    if (!image) return false;
    // Names until the first found: once an export of an x86-64 image is handed out, the host may
    // have run its code, and later look-ups must read every page a hostile table spans.
    for (std::string_view name : {"", "DllMain", "Add", "SkinH_AttachRes", "SkinH_Detach"}) {
        auto* address = static_cast<std::uint8_t*>(FindMemoryExport(image, name));
        if (!address) continue;
        if (address < image->base() || address >= image->base() + image->size()) __builtin_trap();
        break;
    }
    FreeMemoryImage(image);
    return true;
}

}  // namespace flvgrab::test
