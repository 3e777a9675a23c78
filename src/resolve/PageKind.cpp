#include "resolve/PageKind.h"

namespace flvgrab {

const Text& PaidVideoMarker() {
    static const Text marker = Ansi("该视频为付费视频");
    return marker;
}

const Text& ChannelMarker() {
    static const Text marker = Ansi("最新发布");
    return marker;
}

const Text& SingleVideoMarker() {
    static const Text marker = Ansi("<!--标题 播放器 播放列表-->");
    return marker;
}

const Text& PaidVideoMessage() {
    static const Text message = Ansi("该视频为付费视频，无法解析或下载。");
    return message;
}

std::size_t FindText(std::string_view text, std::string_view needle) {
    if (needle.empty()) return 0;
    std::size_t boundary = 0;  // a character boundary at or before the next candidate
    std::size_t from = 0;
    for (;;) {
        const std::size_t hit = text.find(needle, from);
        if (hit == std::string_view::npos) return hit;
        // Walk the character boundaries up to the hit; the walk only ever moves forward.
        while (boundary < hit)
            boundary += static_cast<unsigned char>(text[boundary]) >= 0x80 ? 2 : 1;
        if (boundary == hit) return hit;
        from = hit + 1;  // the hit began on the trail byte of a pair
    }
}

PageKind ClassifyPage(const Text& pageText) {
    if (FindText(pageText, PaidVideoMarker()) != std::string_view::npos) return PageKind::Paid;
    if (FindText(pageText, ChannelMarker()) != std::string_view::npos) return PageKind::Channel;
    if (FindText(pageText, SingleVideoMarker()) != std::string_view::npos) {
        return PageKind::SingleVideo;
    }
    return PageKind::Show;
}

const char* PageKindName(PageKind kind) {
    switch (kind) {
        case PageKind::Paid:
            return "paid";
        case PageKind::Channel:
            return "channel";
        case PageKind::SingleVideo:
            return "single";
        case PageKind::Show:
            return "show";
    }
    return "show";
}

}  // namespace flvgrab
