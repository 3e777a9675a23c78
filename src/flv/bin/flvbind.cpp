// flvbind OUTPUT INPUT...: joins FLV files, in the order given, into OUTPUT.
#include "flv/FlvJoin.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

void Usage(std::FILE* to) {
    std::fputs(
        "usage: flvbind OUTPUT INPUT...\n"
        "Joins the FLV files INPUT..., in the order given, into one FLV file OUTPUT.\n"
        "OUTPUT appears only when it is complete; an existing OUTPUT is replaced then.\n",
        to);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        Usage(stdout);
        return kExitOk;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("flvbind %s\n", FLVGRAB_VERSION_TEXT);
        return kExitOk;
    }
    if (argc < 3) {
        std::fputs(argc == 2 ? "flvbind: no input files\n" : "flvbind: no output file\n", stderr);
        Usage(stderr);
        return kExitUsage;
    }

    std::vector<std::filesystem::path> inputs;
    std::vector<std::string> names;
    for (int i = 2; i < argc; ++i) {
        inputs.emplace_back(argv[i]);
        names.emplace_back(argv[i]);
    }
    flvgrab::flv::RemoveTemporaryOutputOnSignals();
    flvgrab::flv::JoinResult result = flvgrab::flv::JoinFlvFiles(argv[1], inputs, names);
    if (!result.ok) {
        std::fprintf(stderr, "flvbind: %s\n", result.message.c_str());
        return kExitFailed;
    }
    return kExitOk;
}
