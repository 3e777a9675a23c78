// What `flvgrab-cli get` is asked, as its options read.
#pragma once

#include "DownloadOptions.h"
#include "StreamGet.h"

#include <string>
#include <vector>

namespace flvgrab::cli {

struct GetOptions {
    std::string quality = "sd";
    std::string dir;
    bool noJoin = false;
    bool keepSegments = false;
    DownloadOptions download;
    StreamOptions stream;
    std::vector<std::string> urls;
};

}  // namespace flvgrab::cli
