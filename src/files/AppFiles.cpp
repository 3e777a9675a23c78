/*
 * Builds the bytes of the two user text files, with CR LF line ends, and writes given bytes to a
 * file unchanged.
 */
#include "files/AppFiles.h"

#include "site/Endpoints.h"

#include <fstream>
#include <string>

namespace flvgrab {

Text ExplanationFileText() {
    const std::string lines[] = {
        "本程序支持4种解析",
        std::string("①单一普通视频解析,如http://") + VideoPageHost + "/v_show/id_***.html",
        std::string("②个人频道主页所有视频,如http://") + ChannelHost + "/****",
        std::string("③连续剧或其他等多个视频的主页,如http://") + ShowPageHost +
            "/show_page/id_***.html",
        "",
        "",
        "备注：请尽量使用如以上的最简格式,其他多余字符请删除。",
        "",
        std::string(33, ' '),
    };
    std::string utf8;
    for (const std::string& line : lines) {
        // A CR LF goes before every line but the first, so the text ends without one: lines "a",
        // "", "b" give "a\r\n\r\nb".
        if (!utf8.empty() || &line != &lines[0]) utf8 += "\r\n";
        utf8 += line;
    }
    return Utf8ToAnsi(utf8);
}

Text ExportedAddressText(const std::vector<Text>& addresses) {
    Text text;
    for (const Text& address : addresses) text += address + "\r\n\r\n";
    return text;
}

bool WriteTextFile(const std::filesystem::path& file, const Text& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // The stream is checked after close, so a failed flush also reports false.
    return static_cast<bool>(out);
}

}  // namespace flvgrab
