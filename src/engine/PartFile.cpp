/*
 * Appends to the whole name: "a.flv" gives "a.flv.part".
 */
#include "engine/PartFile.h"

namespace flvgrab {

std::filesystem::path PartFileFor(const std::filesystem::path& target) {
    std::filesystem::path part = target;
    part += ".part";
    return part;
}

}  // namespace flvgrab
