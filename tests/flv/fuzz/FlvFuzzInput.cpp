#include "FlvFuzzInput.h"

#include "flv/Amf0.h"
#include "flv/AvcConfig.h"
#include "flv/FlvJoin.h"
#include "flv/FlvReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <string_view>

namespace flvgrab::test {

bool FuzzFlvInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    flv::ReadScriptData(text);
    flv::ScriptName(text);
    flv::AvcPictureSize(text);

    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return false;
    bool accepted = false;
    try {
        flv::FileWriter out(null, "/dev/null", 1 << 16);
        // Twice, so the second copy meets the first one's sequence headers and timeline.
        flv::JoinFlv(
            2,
            [&](std::size_t) {
                return std::make_unique<flv::MemorySource>(data, size, "fuzz.flv");
            },
            out);
        out.Flush();
        accepted = true;
    } catch (const flv::FlvFormatError&) {
    } catch (const flv::IoError&) {
    }
    ::close(null);
    return accepted;
}

}  // namespace flvgrab::test
