// Analyze: fetch the page the user named, tell its kind, then list or resolve it. The desktop
// runs FetchAndClassify on its own thread and RunPageWork on a worker; the command line runs
// both through AnalyzePage.
#pragma once

#include "net/PageFetcher.h"
#include "resolve/Listing.h"
#include "resolve/PageKind.h"
#include "resolve/ParsingService.h"
#include "settings/Settings.h"
#include "text/Text.h"

#include <vector>

namespace flvgrab {

struct FetchedPage {
    Text pageText;  // the body converted to code page 936
    PageKind kind = PageKind::Show;
};

// Fetches the address with PageFetcher, converts the body with Utf8ToAnsi and classifies it.
FetchedPage FetchAndClassify(const Text& address, const FetchOptions& fetchOptions = {});

struct AnalyzeSink {
    ListingRowSink onRow;       // channel and show pages
    ResolutionSink resolution;  // single-video page
};

struct Analysis {
    PageKind kind = PageKind::Show;
    bool pageEmpty = false;          // the page fetch gave nothing
    std::vector<ListingRow> videos;  // channel and show pages
    Resolution resolution;           // single-video page
};

// The work that follows the classification: nothing for a paid page, the channel or show
// listing, or the resolution of address (the address typed for the page) through the service.
// Fills the matching part of the result and reports through the sink as it goes.
Analysis RunPageWork(const FetchedPage& page, const Text& address, Quality quality,
                     const ServiceSettings& settings, const AnalyzeSink& sink = {});

// FetchAndClassify followed by RunPageWork.
Analysis AnalyzePage(const Text& address, Quality quality, const ServiceSettings& settings,
                     const AnalyzeSink& sink = {});

}  // namespace flvgrab
