// One video of a `get` run as its report and the summary tell it, from the moment it is taken
// up, whether or not it reaches the scheduler.
#pragma once

#include <string>

namespace flvgrab::cli {

struct GetEntry {
    std::string what;       // the page address, or the title once known (UTF-8)
    int scheduled = -1;     // its index in the scheduler; -1 when it ended before
    int sameAs = -1;        // an earlier entry of the same page
    std::string message;    // why it ended before it was scheduled
    std::string counter;    // "video i/n"
    bool reported = false;  // its end has been said
};

}  // namespace flvgrab::cli
