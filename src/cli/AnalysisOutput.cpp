/*
 * Writes analysis results to standard output in one of two forms. The first is tab-separated
 * lines, each web string converted with AnsiToUtf8 and escaped by TerminalSafe. The second is one
 * JSON object dumped on a single line and passed through TerminalSafeJson, so its string values
 * stay intact.
 */
#include "AnalysisOutput.h"

#include "text/TerminalSafe.h"

#include <iostream>

namespace flvgrab::cli {

namespace {

// Web text for a line of the terminal: control characters shown as escapes.
std::string Shown(const Text& text) {
    return TerminalSafe(AnsiToUtf8(text));
}

}  // namespace

std::string AnalysisJson(const nlohmann::json& object) {
    // Indent -1 keeps the dump on one line; error_handler_t::replace puts U+FFFD in place of
    // invalid UTF-8 instead of throwing during the dump.
    return TerminalSafeJson(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void PrintListing(const Analysis& analysis, bool json) {
    if (json) {
        nlohmann::json videos = nlohmann::json::array();
        for (const ListingRow& row : analysis.videos) {
            videos.push_back(
                {{"title", AnsiToUtf8(row.title)}, {"address", AnsiToUtf8(row.address)}});
        }
        const nlohmann::json object = {
            {"kind", PageKindName(analysis.kind)}, {"title", nullptr}, {"videos", videos}};
        std::cout << AnalysisJson(object) << "\n";
        return;
    }
    for (const ListingRow& row : analysis.videos) {
        std::cout << Shown(row.title) << '\t' << Shown(row.address) << '\n';
    }
}

void PrintResolution(const Resolution& resolution, bool json) {
    if (json) {
        nlohmann::json segments = nlohmann::json::array();
        for (const SegmentRecord& record : resolution.records) {
            segments.push_back({{"address", AnsiToUtf8(record.address)},
                                {"type", AnsiToUtf8(record.fileType)},
                                {"size", AnsiToUtf8(record.size)},
                                {"seconds", AnsiToUtf8(record.seconds)},
                                {"display_size", AnsiToUtf8(record.displaySize)}});
        }
        // A resolution is always reported under the single-video kind, whatever kind the page had.
        const nlohmann::json object = {{"kind", PageKindName(PageKind::SingleVideo)},
                                       {"title", AnsiToUtf8(resolution.title)},
                                       {"segments", segments}};
        std::cout << AnalysisJson(object) << "\n";
        return;
    }
    // The first line holds the literal key title and the title. Then follows one line of five
    // fields per segment, in the same order as the JSON keys.
    std::cout << "title\t" << Shown(resolution.title) << '\n';
    for (const SegmentRecord& record : resolution.records) {
        std::cout << Shown(record.address) << '\t' << Shown(record.fileType) << '\t'
                  << Shown(record.size) << '\t' << Shown(record.seconds) << '\t'
                  << Shown(record.displaySize) << '\n';
    }
}

}  // namespace flvgrab::cli
