// Listing the videos of a channel page or a show page: one row per video link, in page order.
#pragma once

#include "text/Text.h"

#include <functional>
#include <vector>

namespace flvgrab {

// A row of the main window's list: the video's title and the address of its single-video page.
struct ListingRow {
    Text title;
    Text address;

    bool operator==(const ListingRow&) const = default;
};

using ListingRowSink = std::function<void(const ListingRow&)>;

// The two patterns, run with RegexObject at its default options.
const Text& ChannelPattern();  // <a title="(.*?)" target="video"  href="(.*?)"></a>
const Text& ShowPattern();     // <li><a href="http://HOST/v_show/id_(.*?).html" title= ...

// Each call owns its own RegexObject, so listings may run on several threads at once.
// The sink form hands each row over as soon as it is made; the other collects them.
void ListChannelPage(const Text& pageText, const ListingRowSink& onRow);
std::vector<ListingRow> ListChannelPage(const Text& pageText);

// The show row's address is rebuilt from VideoPageHost and the captured id, never copied.
void ListShowPage(const Text& pageText, const ListingRowSink& onRow);
std::vector<ListingRow> ListShowPage(const Text& pageText);

}  // namespace flvgrab
