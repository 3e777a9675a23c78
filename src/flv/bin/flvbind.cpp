// flvbind OUTPUT INPUT...: joins FLV files, in the order given, into OUTPUT (MP4 when its name
// ends in .mp4, FLV otherwise).
#include "JoinFiles.h"
#include "TemporaryOutput.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// The status that tells the caller to retry with an FLV output.
constexpr int kExitNotForMp4 = 3;  // the inputs' codecs cannot go into MP4: join into FLV instead

void Usage(std::FILE* to) {
    std::fputs(
        "Usage: flvbind OUTPUT INPUT...\n"
        "Joins the FLV files INPUT..., in the order given, into one file OUTPUT: an MP4 file\n"
        "when OUTPUT ends in .mp4 (nothing is re-encoded), an FLV file otherwise.\n"
        "OUTPUT appears only when it is complete; an existing OUTPUT is replaced then.\n"
        "Exit status: 0 joined, 1 failed, 2 usage error, 3 the inputs hold audio or video\n"
        "that MP4 cannot carry without re-encoding (join into FLV instead).\n",
        to);
}

}  // namespace

int main(int argc, char** argv) {
    // Help is recognised only as the sole argument, so an output named "-h" followed by inputs is
    // joined normally.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        Usage(stdout);
        return kExitOk;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("flvbind %s\n", FLVGRAB_VERSION_TEXT);
        return kExitOk;
    }
    // Here argc 1 means no output was given, and argc 2 means an output with no inputs.
    if (argc < 3) {
        std::fputs(argc == 2 ? "flvbind: no input files\n" : "flvbind: no output file\n", stderr);
        Usage(stderr);
        return kExitUsage;
    }

    // JoinFiles gets the inputs both as paths and as the same argument strings.
    std::vector<std::filesystem::path> inputs;
    std::vector<std::string> names;
    for (int i = 2; i < argc; ++i) {
        inputs.emplace_back(argv[i]);
        names.emplace_back(argv[i]);
    }
    // Installed before JoinFiles creates the temporary output, so a signal during the join still
    // finds and removes it.
    flvgrab::flvbind::RemoveTemporaryOutputOnSignals();
    flvgrab::flvbind::JoinResult result = flvgrab::flvbind::JoinFiles(argv[1], inputs, names);
    if (!result.ok) {
        std::fprintf(stderr, "flvbind: %s\n", result.message.c_str());
        // A failure that JoinFiles marks as notForMp4 exits with 3, and any other failure exits
        // with 1.
        return result.notForMp4 ? kExitNotForMp4 : kExitFailed;
    }
    return kExitOk;
}
