// What the play window plays for a listed video: the video's segments as the parsing service
// resolves them, a paid video's refusal, or the site's own player when there is nothing to play.
#pragma once

#include "net/PageFetcher.h"
#include "resolve/ParsingService.h"
#include "settings/Settings.h"
#include "text/Text.h"

#include <string>
#include <vector>

namespace flvgrab {

struct PlaySegment {
    std::string address;  // UTF-8, as the network layer takes it
    double seconds = 0;   // 0 when the service gave no usable length
};

enum class PlayOutcome {
    Play,      // segments to play
    Paid,      // the page says the video is paid: the paid-video message, nothing played
    Fallback,  // no segment (unreachable service, unknown video): the site's player address
};

struct PlayPlan {
    PlayOutcome outcome = PlayOutcome::Fallback;
    Text title;  // as the one-key window takes it
    std::vector<PlaySegment> segments;
    Text playerAddress;  // the site's player for this page (PlayerAddressFor)
};

// Fetches and classifies the page and resolves it through the service (the one-key window's
// resolution), both at once.
PlayPlan PlanPlayback(const Text& pageAddress, Quality quality, const ServiceSettings& settings,
                      const FetchOptions& fetchOptions = {});

// The "seconds" of a segment record as a number: a plain decimal number of seconds, or 0.
double SegmentSeconds(const Text& seconds);

// The playlist that the player page reads: {"kind": "flv" | "mp4", "segments": [{"url":
// "seg/0", "duration": MS}, ...], "duration": MS}. Lengths are left out when any is unknown
// (the player then takes them from the files themselves).
std::string PlaylistJson(const std::string& kind, const std::vector<double>& seconds);

}  // namespace flvgrab
