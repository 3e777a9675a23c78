/*
 * Holds the page markers and the paid-video message, each converted once from a UTF-8 literal to
 * code page 936 on first use and then kept. ClassifyPage looks for the markers in a fixed order,
 * and the first one found decides the kind. PageKindName gives the short names.
 */
#include "resolve/PageKind.h"

namespace flvgrab {

const Text& PaidVideoMarker() {
    static const Text marker = Utf8ToAnsi("该视频为付费视频");
    return marker;
}

const Text& ChannelMarker() {
    static const Text marker = Utf8ToAnsi("最新发布");
    return marker;
}

const Text& SingleVideoMarker() {
    static const Text marker = Utf8ToAnsi("<!--标题 播放器 播放列表-->");
    return marker;
}

const Text& PaidVideoMessage() {
    static const Text message = Utf8ToAnsi("该视频为付费视频，无法解析或下载。");
    return message;
}

PageKind ClassifyPage(const Text& pageText) {
    // A positive TextFind result counts as found. Paid is tested first, so a paid page that also
    // carries another marker is still Paid.
    if (TextFind(pageText, PaidVideoMarker()) > 0) return PageKind::Paid;
    if (TextFind(pageText, ChannelMarker()) > 0) return PageKind::Channel;
    if (TextFind(pageText, SingleVideoMarker()) > 0) {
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
    // Reached only for a value outside the enumerators; it falls back to "show", like
    // ClassifyPage's default.
    return "show";
}

}  // namespace flvgrab
