// What a partial download has whole, read from its control record, and whether a later request
// asks for any of it again: how a test tells a continued transfer from one that started over.
#pragma once

#include "engine/ControlRecord.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace flvgrab::test {

// The first byte of every whole block of `target`'s partial file; empty without a valid record.
inline std::vector<std::int64_t> WholeBlockStarts(const std::filesystem::path& target) {
    std::vector<std::int64_t> starts;
    const RecordReading reading = ReadControlRecord(ControlRecordFor(target));
    if (reading.status != RecordReading::Valid) return starts;
    for (std::size_t k = 0; k < reading.record.whole.size(); ++k) {
        if (reading.record.whole[k])
            starts.push_back(static_cast<std::int64_t>(k) * reading.record.blockSize);
    }
    return starts;
}

// True when a Range header ("bytes=FIRST-LAST" or "bytes=FIRST-") asks for one of `starts`.
inline bool RangeAsksForAny(const std::string& range, const std::vector<std::int64_t>& starts) {
    const std::string prefix = "bytes=";
    if (range.rfind(prefix, 0) != 0) return false;
    const std::size_t dash = range.find('-', prefix.size());
    if (dash == std::string::npos) return false;
    const std::int64_t first = std::stoll(range.substr(prefix.size(), dash - prefix.size()));
    const std::string lastText = range.substr(dash + 1);
    const std::int64_t last = lastText.empty() ? INT64_MAX : std::stoll(lastText);
    for (std::int64_t start : starts) {
        if (first <= start && start <= last) return true;
    }
    return false;
}

}  // namespace flvgrab::test
