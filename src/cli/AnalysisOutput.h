// What `analyze` prints on stdout: a listing's videos or a video's segments, as tab-separated
// lines or one JSON object. Everything in them comes from the web and reaches the terminal
// escaped (TerminalSafe, TerminalSafeJson), JSON strings keeping their values.
#pragma once

#include "resolve/Analyze.h"

#include <nlohmann/json.hpp>

#include <string>

namespace flvgrab::cli {

// One JSON line whose strings keep their values, with no raw control character for the terminal.
std::string AnalysisJson(const nlohmann::json& object);

// title<TAB>address per video, or {"kind", "title": null, "videos"}.
void PrintListing(const Analysis& analysis, bool json);
// title<TAB>TITLE, then address<TAB>type<TAB>size<TAB>seconds<TAB>display size per segment;
// or {"kind", "title", "segments"}.
void PrintResolution(const Resolution& resolution, bool json);

}  // namespace flvgrab::cli
