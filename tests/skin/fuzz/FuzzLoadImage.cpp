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
    for (std::string_view name : {"Add", "SkinH_AttachRes", "SkinH_Detach", "", "DllMain"}) {
        auto* address = static_cast<std::uint8_t*>(FindMemoryExport(image, name));
        if (address && (address < image->base() || address >= image->base() + image->size()))
            __builtin_trap();
    }
    FreeMemoryImage(image);
    return true;
}

}  // namespace flvgrab::test
