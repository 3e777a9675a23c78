// The temporary name a transfer works under until every byte is there: "NAME.part" beside the
// target. The control record's name is made from it.
#pragma once

#include <filesystem>

namespace flvgrab {

// The temporary name of a target: "NAME.part" in the same folder.
std::filesystem::path PartFileFor(const std::filesystem::path& target);

}  // namespace flvgrab
