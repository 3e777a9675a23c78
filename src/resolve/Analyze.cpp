/*
 * Fetches the page the user named, converts its body to code page 936 and classifies it, then does
 * the work that kind needs. Channel and show pages are scanned into rows, and each row goes to the
 * sink and into the result. A single-video page is resolved through the parsing service from the
 * typed address. A paid page gets nothing beyond its kind. FetchAndClassify and RunPageWork are
 * separate so they can run on different threads. AnalyzePage chains them with default fetch
 * options.
 */
#include "resolve/Analyze.h"

namespace flvgrab {

FetchedPage FetchAndClassify(const Text& address, const FetchOptions& fetchOptions) {
    FetchedPage page;
    // The body is converted before classifying because the markers ClassifyPage looks for are code
    // page 936 text.
    page.pageText = Utf8ToAnsi(PageFetcher(address, fetchOptions));
    page.kind = ClassifyPage(page.pageText);
    return page;
}

Analysis RunPageWork(const FetchedPage& page, const Text& address, Quality quality,
                     const ServiceSettings& settings, const AnalyzeSink& sink) {
    Analysis analysis;
    analysis.kind = page.kind;
    analysis.pageEmpty = page.pageText.empty();
    // Each row reaches the sink before it is stored, so a caller sees rows live and in the same
    // order as the returned vector.
    const auto collect = [&](const ListingRow& row) {
        if (sink.onRow) sink.onRow(row);
        analysis.videos.push_back(row);
    };
    switch (page.kind) {
        // Nothing is listed or resolved: videos stay empty and resolution keeps its defaults.
        case PageKind::Paid:
            break;
        case PageKind::Channel:
            ListChannelPage(page.pageText, collect);
            break;
        case PageKind::Show:
            ListShowPage(page.pageText, collect);
            break;
        case PageKind::SingleVideo:
            // The service is given the typed address, not the fetched page text, so the page body
            // plays no part in resolving.
            analysis.resolution = ResolveSingleVideo(address, quality, settings, sink.resolution);
            break;
    }
    return analysis;
}

Analysis AnalyzePage(const Text& address, Quality quality, const ServiceSettings& settings,
                     const AnalyzeSink& sink) {
    return RunPageWork(FetchAndClassify(address), address, quality, settings, sink);
}

}  // namespace flvgrab
