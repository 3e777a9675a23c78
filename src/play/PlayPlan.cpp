/*
 * Builds what the play window plays. PlanPlayback resolves the page through the service while it
 * fetches and classifies the page, then turns the records into segments, or into a Paid or
 * Fallback outcome. SegmentSeconds reads one record's length. PlaylistJson writes the list that
 * the player page reads.
 */
#include "play/PlayPlan.h"

#include "play/PlayerAddress.h"
#include "resolve/Analyze.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <future>

namespace flvgrab {

PlayPlan PlanPlayback(const Text& pageAddress, Quality quality, const ServiceSettings& settings,
                      const FetchOptions& fetchOptions) {
    // The service's answer and the page's paid marker are asked for together; the page only
    // decides whether the answer is used.
    auto resolving = std::async(std::launch::async, [&] {
        return ResolveSingleVideo(pageAddress, quality, settings, ResolutionSink{}, fetchOptions);
    });
    const FetchedPage page = FetchAndClassify(pageAddress, fetchOptions);
    const Resolution resolution = resolving.get();

    PlayPlan plan;
    plan.playerAddress = PlayerAddressFor(pageAddress);
    plan.title = resolution.title;
    // A paid page wins even when the service resolved segments.
    if (page.kind == PageKind::Paid) {
        plan.outcome = PlayOutcome::Paid;
        return plan;
    }
    for (const SegmentRecord& record : resolution.records) {
        plan.segments.push_back({AnsiToUtf8(record.address), SegmentSeconds(record.seconds)});
    }
    // With no resolved record, the plan falls back to the site's player address.
    plan.outcome = plan.segments.empty() ? PlayOutcome::Fallback : PlayOutcome::Play;
    return plan;
}

// Spaces and tabs around the number are ignored, and only fixed notation is taken. " 12.5\t" gives
// 12.5; "1e3", "-1", "" and trailing text all give 0.
double SegmentSeconds(const Text& seconds) {
    const char* first = seconds.data();
    const char* last = first + seconds.size();
    while (first < last && (*first == ' ' || *first == '\t')) ++first;
    while (last > first && (last[-1] == ' ' || last[-1] == '\t')) --last;
    double value = 0;
    auto [end, error] = std::from_chars(first, last, value, std::chars_format::fixed);
    if (error != std::errc() || end != last || !std::isfinite(value) || value < 0) return 0;
    return value;
}

std::string PlaylistJson(const std::string& kind, const std::vector<double>& seconds) {
    // Lengths count as known only for a non-empty list in which every segment is longer than 0.
    bool lengthsKnown = !seconds.empty();
    for (double s : seconds) lengthsKnown = lengthsKnown && s > 0;
    nlohmann::json segments = nlohmann::json::array();
    double total = 0;
    for (std::size_t i = 0; i < seconds.size(); ++i) {
        nlohmann::json segment = {{"url", "seg/" + std::to_string(i)}};
        if (lengthsKnown) {
            // Each length is rounded to whole milliseconds, and the total is the sum of the
            // rounded values. For example, 12.3456 s becomes 12346 ms.
            const double ms = std::round(seconds[i] * 1000);
            segment["duration"] = ms;
            total += ms;
        }
        segments.push_back(segment);
    }
    nlohmann::json playlist = {{"kind", kind}, {"segments", segments}};
    if (lengthsKnown) playlist["duration"] = total;
    return playlist.dump();
}

}  // namespace flvgrab
