/*
 * Expands the addresses given to `get` into PageVideo entries, in order. A video page gives
 * itself, a channel or show page gives each row of its listing, and a page that cannot be used
 * gives one entry carrying the reason. Addresses are converted from UTF-8 to the local text form,
 * and titles and messages back to UTF-8. A stop signal ends the walk early, so fewer entries than
 * addresses may come back.
 */
#include "PageVideos.h"

#include "StopSignal.h"
#include "StreamGet.h"
#include "net/Proxy.h"
#include "text/TerminalSafe.h"

namespace flvgrab::cli {

std::vector<PageVideo> CollectVideos(const std::vector<std::string>& urls, Quality quality,
                                     const ServiceSettings& settings, ProgressLine& line) {
    std::vector<PageVideo> videos;
    for (const std::string& url : urls) {
        if (Stopping()) break;
        const Text address = Utf8ToAnsi(url);
        const std::optional<FetchedPage> fetched = FetchUnlessStream(url);
        // When FetchUnlessStream returns nullopt, the entry gets no failure text and its fourth
        // field is set, unlike every other entry made here.
        if (!fetched) {
            videos.push_back({address, "", "", true});
            continue;
        }
        const FetchedPage& page = *fetched;
        if (page.pageText.empty()) {
            videos.push_back(
                {address, "", "the page could not be fetched (or was empty)" + ProxyNote()});
            continue;
        }
        switch (page.kind) {
            case PageKind::Paid:
                videos.push_back({address, "", AnsiToUtf8(PaidVideoMessage())});
                break;
            case PageKind::SingleVideo:
                videos.push_back({address, "", ""});
                break;
            case PageKind::Channel:
            case PageKind::Show: {
                // The listing alone: RunPageWork resolves nothing for these kinds.
                const Analysis listing = RunPageWork(page, address, quality, settings);
                if (listing.videos.empty()) {
                    videos.push_back({address, "", "the page lists no video"});
                    break;
                }
                // This is printed before the listed videos are added, so the user sees how many
                // videos each channel or show page brings.
                line.Print(TerminalSafe(url) + ": " + std::to_string(listing.videos.size()) +
                           " videos listed");
                for (const ListingRow& row : listing.videos)
                    videos.push_back({row.address, AnsiToUtf8(row.title), ""});
                break;
            }
        }
    }
    return videos;
}

}  // namespace flvgrab::cli
