// What `get` does with an HLS playlist address: recognizes it, names and prepares its stream
// through the engine (engine/StreamRun.h), and lists a master playlist's variants.
#pragma once

#include "engine/FolderRun.h"
#include "resolve/Analyze.h"
#include "text/Text.h"

#include <CLI/CLI.hpp>

#include <optional>
#include <string>
#include <vector>

namespace flvgrab::cli {

struct StreamOptions {
    std::string name;  // --name: the stream's name, made safe like a title
    bool listVariants = false;
};

void AddStreamOptions(CLI::App& sub, StreamOptions& options);

// The page at `url`, fetched and classified as `get` has always done; nullopt when the address
// names an HLS playlist instead: by its path (".m3u8", then nothing is fetched here), or by the
// content type of its answer.
std::optional<FetchedPage> FetchUnlessStream(const std::string& url);

// The stream at `url` named, read and prepared in `run`; `problem` set when refused.
FolderVideo AddGetStream(FolderRun& run, const std::string& url, const std::string& quality,
                         const StreamOptions& options, int retries);
// What `get` says of a prepared stream before it runs: its name, pieces and folder, and the
// earlier work taken up.
std::vector<std::string> DescribeGetStream(const FolderVideo& added);

// --list-variants: the variants and audio renditions of each address, on stdout. Returns the
// exit code.
int ListStreamVariants(const std::vector<std::string>& urls, const std::string& quality);

}  // namespace flvgrab::cli
