// The four kinds of video site page that Analyze tells apart by fixed markers.
#pragma once

#include "text/Text.h"

namespace flvgrab {

enum class PageKind {
    Paid,         // holds the paid-video marker: refused with a message
    Channel,      // a user's channel page: listed by ListChannelPage
    SingleVideo,  // one video: resolved through the parsing service
    Show,         // anything else: listed by ListShowPage
};

// Markers, in the order they are looked for (code page 936).
const Text& PaidVideoMarker();    // "该视频为付费视频"
const Text& ChannelMarker();      // "最新发布"
const Text& SingleVideoMarker();  // "<!--标题 播放器 播放列表-->"

// The message shown for a paid video (code page 936): "该视频为付费视频，无法解析或下载。"
const Text& PaidVideoMessage();

// The first marker found, case-sensitively, decides; a page without any (also the empty page
// of a failed fetch) is a show page.
PageKind ClassifyPage(const Text& pageText);

// "paid", "channel", "single", "show": names for the command line and logs of tests.
const char* PageKindName(PageKind kind);

}  // namespace flvgrab
