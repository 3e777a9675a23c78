// The picture size of H.264 video, read from the sequence parameter set inside an FLV AVC
// sequence header, so the joined file's onMetaData can state it even when no input's does.
#pragma once

#include <optional>
#include <string_view>

namespace flvgrab::flv {

struct PictureSize {
    int width = 0;
    int height = 0;
    // The shape of a pixel (width:height), 1:1 unless the SPS says otherwise.
    int pixelWidth = 1;
    int pixelHeight = 1;
};

// `tagData` is the whole data of an FLV video tag holding an AVC sequence header (codec byte,
// packet type, composition time, then the AVCDecoderConfigurationRecord). Nullopt when the
// record or its first SPS cannot be read.
std::optional<PictureSize> AvcPictureSize(std::string_view tagData);

}  // namespace flvgrab::flv
