#include "FlvFuzzInput.h"

#include "flv/Amf0.h"
#include "flv/AvcConfig.h"
#include "flv/FlvJoin.h"
#include "flv/FlvReader.h"
#include "flv/Mp4Join.h"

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
    // Twice, so the second copy meets the first one's sequence headers and timeline.
    flv::SourceOpener open = [&](std::size_t) {
        return std::make_unique<flv::MemorySource>(data, size, "fuzz.flv");
    };
    try {
        flv::FileWriter out(null, "/dev/null", 1 << 16);
        flv::JoinFlv(2, open, out);
        out.Flush();
        accepted = true;
    } catch (const flv::FlvFormatError&) {
    } catch (const flv::IoError&) {
    }
    // The MP4 join reads the same inputs more closely (codec configurations, MP3 headers).
    try {
        flv::FileWriter out(null, "/dev/null", 1 << 16);
        flv::JoinMp4(2, open, out);
        out.Flush();
    } catch (const flv::FlvFormatError&) {
    } catch (const flv::IoError&) {
    } catch (const flv::NotForMp4Error&) {
    }
    ::close(null);
    return accepted;
}

}  // namespace flvgrab::test
