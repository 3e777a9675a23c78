/*
 * Scans channel and show pages with fixed regular expressions and turns each match into a title
 * and address row, in match order. The sink forms run the scan and hand out rows one by one. The
 * vector forms reuse them through Collect, which gathers the rows into a vector.
 */
#include "resolve/Listing.h"

#include "resolve/RegexObject.h"
#include "site/Endpoints.h"

namespace flvgrab {

const Text& ChannelPattern() {
    // Two spaces before href.
    static const Text pattern = R"re(<a title="(.*?)" target="video"  href="(.*?)"></a>)re";
    return pattern;
}

const Text& ShowPattern() {
    // The host goes in as written: its dots match any character, like the one before "html".
    static const Text pattern =
        Text(R"re(<li><a href="http://)re") + VideoPageHost +
        R"re(/v_show/id_(.*?).html" title="(.*?)" charset="(.*?)" target="_blank">(.*?)</a></li>)re";
    return pattern;
}

namespace {

// Takes the sink overload as a function pointer; the parameter type picks that overload when
// &ListChannelPage or &ListShowPage is passed.
std::vector<ListingRow> Collect(void (*list)(const Text&, const ListingRowSink&),
                                const Text& pageText) {
    std::vector<ListingRow> rows;
    list(pageText, [&rows](const ListingRow& row) { rows.push_back(row); });
    return rows;
}

}  // namespace

void ListChannelPage(const Text& pageText, const ListingRowSink& onRow) {
    // With no sink there is nowhere for rows to go, so the page is not scanned at all.
    if (!onRow) return;
    RegexObject regex;
    // Default options: case-insensitive, multiline and global, so every link on the page is found.
    regex.Execute(ChannelPattern(), pageText);
    const int count = regex.MatchCount();
    // Matches are numbered from 1. Group 1 is the title attribute and group 2 is the href, used as
    // written.
    for (int i = 1; i <= count; ++i) {
        onRow(ListingRow{regex.SubmatchText(i, 1), regex.SubmatchText(i, 2)});
    }
}

std::vector<ListingRow> ListChannelPage(const Text& pageText) {
    return Collect(&ListChannelPage, pageText);
}

void ListShowPage(const Text& pageText, const ListingRowSink& onRow) {
    if (!onRow) return;
    RegexObject regex;
    regex.Execute(ShowPattern(), pageText);
    const int count = regex.MatchCount();
    const Text prefix = Text("http://") + VideoPageHost + "/v_show/id_";
    for (int i = 1; i <= count; ++i) {
        onRow(ListingRow{regex.SubmatchText(i, 2), prefix + regex.SubmatchText(i, 1) + ".html"});
    }
}

std::vector<ListingRow> ListShowPage(const Text& pageText) {
    return Collect(&ListShowPage, pageText);
}

}  // namespace flvgrab
