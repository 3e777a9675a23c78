// flvgrab-cli get: the one-key download run without a window. For every video: resolve it,
// fetch its segments into DIR/<title without spaces>/0.flv, 1.flv ... (DIR: --dir, else the
// current folder; N side by side), join them through the merge command file "data.bat" in the
// current directory once all are whole, and delete the segments once the joined file is there.
// Channel and show pages stand for the videos they list. This file holds the command: its
// options, its help, and the checks before the run (GetRun) starts.
#include "Commands.h"
#include "DownloadOptions.h"
#include "GetMessages.h"
#include "GetOptions.h"
#include "GetRun.h"
#include "StopSignal.h"

#include <filesystem>
#include <iostream>
#include <memory>

namespace flvgrab::cli {

namespace {

namespace fs = std::filesystem;

int RunGet(const GetOptions& options, const CliContext& context) {
    if (options.stream.listVariants) return ListStreamVariants(options.urls, options.quality);
    std::optional<RunSettings> settings = ReadRunSettings(options.download, "get");
    if (!settings) return kExitUsage;
    fs::path dir;
    std::error_code error;
    if (options.dir.empty()) {
        // As command-line downloaders do: where the user is, never beside the executable.
        dir = fs::current_path(error);
        if (error) {
            std::cerr << "flvgrab-cli get: cannot use the current folder: " << error.message()
                      << "\n";
            return kExitFailed;
        }
    } else {
        dir = fs::absolute(options.dir, error).lexically_normal();
        if (!dir.has_filename()) dir = dir.parent_path();  // "out/" and "." name no file
        if (!error) fs::create_directories(dir, error);
        if (error || !fs::is_directory(dir)) {
            std::cerr << "flvgrab-cli get: cannot use the folder " << Quoted(options.dir)
                      << (error ? ": " + error.message() : "") << "\n";
            return kExitFailed;
        }
    }
    CatchStopSignals();
    GetRun run(options, context, dir, std::move(settings->schedule), settings->format);
    return run.Run();
}

Command MakeGetCommand(CLI::App& app, CliContext& context) {
    auto options = std::make_shared<GetOptions>();
    CLI::App* sub = app.add_subcommand(
        "get", "Download whole videos and join their segments (channel and show pages too)");
    sub->add_option("--quality", options->quality, "Picture quality asked of the parsing service")
        ->check(CLI::IsMember({"sd", "hd"}).description(""))
        ->type_name("sd|hd")
        ->capture_default_str();
    sub->add_option("--dir", options->dir,
                    "Folder that receives one folder per video (default: the current folder)")
        ->type_name("DIR");
    sub->add_flag("--no-join", options->noJoin, "Join nothing; keep the segments as they are");
    // Its name before "join" became the one word for it; kept for old scripts, not shown.
    sub->add_flag("--no-merge", options->noJoin, "The old name of --no-join")->group("");
    sub->add_flag("--keep-segments", options->keepSegments,
                  "Join, but keep the segment files afterwards");
    AddDownloadOptions(*sub, options->download);
    AddStreamOptions(*sub, options->stream);
    sub->add_option("URL", options->urls, "Addresses of video, channel or show pages")->required();
    sub->footer(
        std::string(
            "For each video: its segments are downloaded, N side by side (-j), into\n"
            "DIR/<title without spaces>/0.flv, 1.flv ..., joined into <title without spaces>.flv\n"
            "(or .mp4 with --format mp4) there through the command file data.bat in the current\n"
            "directory once all are whole, and deleted once the joined file exists. A file being\n"
            "downloaded is NAME.part until it is whole. Each video's folder keeps a small record,\n"
            "<title>.flvgrab-video, that tells a later run its files from another video's: the\n"
            "same video again is continued (or, once joined, left as it is), another video of\n"
            "that title gets a folder <title>(2). A channel or show page stands for every video\n"
            "it lists.\n"
            "\n") +
        kDownloadOptionsHelp +
        "\n"
        "Examples:\n"
        "  flvgrab-cli get http://v.youku.com/v_show/id_XNzM0MTI2NDM2.html\n"
        "  flvgrab-cli get --quality hd --dir ~/Videos --keep-segments URL1 URL2\n"
        "  flvgrab-cli get --format mp4 URL\n"
        "  flvgrab-cli get -j 6 --limit-rate 2M --dir out http://i.youku.com/u/UMjA0NzE2NjY4\n"
        "  flvgrab-cli get --retries 20 URL     (again after Ctrl-C: it continues)\n"
        "  flvgrab-cli --connect-to ::127.0.0.1:8080 get URL     (against sitesim)\n"
        "\n"
        "stderr shows one progress line (video i/n, the files running, percent, bytes, speed\n"
        "and time left of the run); stdout gets a summary with 'done<TAB>PATH' per finished\n"
        "video (the joined file, the single segment, or with --no-join the folder) and\n"
        "'failed<TAB>...' per failed one.\n"
        "\n"
        "Exit codes: 0 every video done, 1 usage, 2 some video failed (the others still\n"
        "finish), 130 stopped with Ctrl-C.");
    sub->fallthrough();
    return Command{sub, [options, &context] { return RunGet(*options, context); }};
}

const bool registered = RegisterCommand(&MakeGetCommand);

}  // namespace

}  // namespace flvgrab::cli
