// The pages named on `get`'s command line, expanded into the videos to fetch: a single-video
// page stands for itself, a channel or show page for every video it lists.
#pragma once

#include "ProgressLine.h"
#include "resolve/Analyze.h"

#include <string>
#include <vector>

namespace flvgrab::cli {

// One video to fetch: a single-video page given on the command line or listed by a page.
struct PageVideo {
    Text address;
    std::string listedTitle;  // UTF-8; from a listing, for messages before the resolution
    std::string failure;      // set when the page that should have named it already failed
    bool stream = false;      // an HLS playlist (StreamGet.h)
};

// Every page in `urls`, in order, expanded; stops early at a stop signal. Says on `line` how
// many videos each listing page gave.
std::vector<PageVideo> CollectVideos(const std::vector<std::string>& urls, Quality quality,
                                     const ServiceSettings& settings, ProgressLine& line);

}  // namespace flvgrab::cli
