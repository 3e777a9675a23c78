/*
 * Lets `get` tell HLS playlist addresses from pages and prepare them as streams. FetchUnlessStream
 * checks the address's path first, then the Content-Type of the final answer. AddGetStream and
 * DescribeGetStream build the engine request and the lines shown before a run. ListStreamVariants
 * prints each master playlist's variants and audio, marking the chosen variant.
 */
#include "StreamGet.h"

#include "Commands.h"
#include "engine/StreamRun.h"
#include "text/TerminalSafe.h"

#include <iostream>
#include <sstream>

namespace flvgrab::cli {

void AddStreamOptions(CLI::App& sub, StreamOptions& options) {
    sub.add_option("--name", options.name,
                   "Name of a stream (an HLS playlist address): its folder and NAME.mp4 "
                   "(or .flv) (default: from the playlist's address)")
        ->type_name("NAME");
    sub.add_flag("--list-variants", options.listVariants,
                 "List the variants and audio of each master playlist address; fetch nothing");
}

namespace {

// The raw status and header lines of an answer say it is a playlist (its content type).
bool AnswerIsPlaylist(const Text& responseHeaders) {
    // The last answer's Content-Type (after redirects, the headers of every answer are there).
    std::istringstream lines(responseHeaders);
    std::string line;
    std::string type;
    while (std::getline(lines, line)) {
        // Each status line resets the type, so only the last answer's Content-Type counts. A
        // redirect carrying a type, followed by an answer with none, gives an empty type.
        if (line.rfind("HTTP/", 0) == 0) type.clear();
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // Header names are compared case-insensitively.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name != "content-type") continue;
        type = line.substr(colon + 1);
        // Leading blanks and the trailing CR of the raw line are removed before the type is
        // tested.
        type.erase(0, type.find_first_not_of(" \t"));
        while (!type.empty() && (type.back() == '\r' || type.back() == ' ')) type.pop_back();
    }
    return IsPlaylistContentType(type);
}

}  // namespace

std::optional<FetchedPage> FetchUnlessStream(const std::string& url) {
    // A playlist-looking path skips the fetch entirely.
    if (LooksLikePlaylistAddress(url)) return std::nullopt;
    Text head;
    FetchOptions options;
    // The fetch writes the raw headers through this pointer into head, which is then tested below.
    options.responseHeaders = &head;
    FetchedPage page = FetchAndClassify(Utf8ToAnsi(url), options);
    // Even when the page was fetched, a playlist answer discards it. nullopt then tells the caller
    // to take the address as a stream.
    if (AnswerIsPlaylist(head)) return std::nullopt;
    return page;
}

FolderVideo AddGetStream(FolderRun& run, const std::string& url, const std::string& quality,
                         const StreamOptions& options, int retries) {
    StreamRequest request;
    request.address = url;
    request.quality = quality;
    request.name = options.name;
    // A negative count leaves the request's own retry default in place.
    if (retries >= 0) request.retries = retries;
    return AddStream(run, request);
}

std::vector<std::string> DescribeGetStream(const FolderVideo& added) {
    std::vector<std::string> lines;
    const VideoDownload& video = *added.video;
    const int files = video.FileCount();
    std::ostringstream folder;
    folder << added.folder;
    lines.push_back(TerminalSafe(video.Plan().name) + " (stream, " + std::to_string(files) +
                    (files == 1 ? " file" : " files") + ") -> " + folder.str());
    const EarlierWork& earlier = added.earlier;
    // A joined earlier run takes precedence over counts of kept files. Fresh work adds no second
    // line.
    if (earlier.joined) {
        lines.push_back("joined by an earlier run, nothing to fetch");
    } else if (earlier.wholeFiles > 0 || earlier.partialFiles > 0) {
        lines.push_back("continuing an earlier run from its kept playlist: " +
                        std::to_string(earlier.wholeFiles) + " of " + std::to_string(files) +
                        " files whole, " + std::to_string(earlier.partialFiles) + " partial");
    }
    return lines;
}

int ListStreamVariants(const std::vector<std::string>& urls, const std::string& quality) {
    int exit = kExitOk;
    for (const std::string& url : urls) {
        const StreamVariants listed = ReadStreamVariants(url);
        // A problem is printed for every address, but it sets the failed exit code only when no
        // media playlist was read. The listing then goes on to the next address.
        if (!listed.problem.empty()) {
            std::cerr << "flvgrab-cli get: " << TerminalSafe(url) << ": "
                      << TerminalSafe(listed.problem) << "\n";
            if (!listed.media) exit = kExitFailed;
            continue;
        }
        // The chosen variant is starred by identity, so a star shows only when the reference
        // points into listed.master.variants.
        const hls::Variant& chosen = hls::ChooseVariant(listed.master, quality);
        std::cout << TerminalSafe(url) << "\n";
        for (const hls::Variant& v : listed.master.variants) {
            // Tab-separated columns: bandwidth, width x height or "-", codecs or "-", and address.
            std::cout << (&v == &chosen ? "*" : " ") << " variant\t" << v.bandwidth << "\t"
                      << (v.height > 0 ? std::to_string(v.width) + "x" + std::to_string(v.height)
                                       : std::string("-"))
                      << "\t" << TerminalSafe(v.codecs.empty() ? "-" : v.codecs) << "\t"
                      << TerminalSafe(v.address) << "\n";
        }
        for (const hls::AudioRendition& a : listed.master.audio) {
            std::cout << "  audio\t" << TerminalSafe(a.group) << "\t" << TerminalSafe(a.name)
                      << "\t" << TerminalSafe(a.language.empty() ? "-" : a.language) << "\t"
                      << (a.isDefault ? "default" : "-") << "\t"
                      << TerminalSafe(a.address.empty() ? "(in the variant)" : a.address) << "\n";
        }
    }
    std::cout << std::flush;
    return exit;
}

}  // namespace flvgrab::cli
