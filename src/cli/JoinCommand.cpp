// flvgrab-cli join OUTPUT INPUT...: joins FLV files the way the windows do, through the merge
// command file "data.bat" in the current directory and the joiner flvbind; into MP4 when OUTPUT
// ends in .mp4. "merge", its name before, is kept as a hidden alias so old scripts still run.
#include "Commands.h"
#include "join/JoinerProcess.h"
#include "text/TerminalSafe.h"

#include <iostream>
#include <memory>

namespace flvgrab::cli {

namespace {

struct JoinOptions {
    std::string output;
    std::vector<std::string> inputs;
};

// The subcommand `name`: "join", or its hidden alias "merge".
Command AddJoin(CLI::App& app, const char* name) {
    auto options = std::make_shared<JoinOptions>();
    CLI::App* sub =
        app.add_subcommand(name, "Join FLV files into one FLV or MP4 file, in the order given");
    sub->add_option("OUTPUT", options->output,
                    "The joined file: MP4 when it ends in .mp4, else FLV")
        ->required();
    sub->add_option("INPUT", options->inputs, "The FLV files to join, in order")->required();
    sub->footer(
        "Writes the command file data.bat in the current directory and runs flvbind on it, as\n"
        "the desktop program does. OUTPUT appears only once it is complete; an existing one is\n"
        "replaced. Into MP4 nothing is re-encoded: H.264 video and AAC or MP3 audio go in as\n"
        "they are; other codecs are refused (exit status 3), and the files still join into FLV.\n"
        "\n"
        "Examples:\n"
        "  flvgrab-cli join all.flv 0.flv 1.flv 2.flv\n"
        "  flvgrab-cli join all.mp4 0.flv 1.flv 2.flv\n"
        "  flvgrab-cli join ~/Desktop/joined.flv part*.flv\n"
        "\n"
        "Exit status: flvbind's (0 joined, 1 failed, 3 the codecs cannot go into MP4); 127 when\n"
        "flvbind could not be started.");

    return Command{sub,
                   [options] {
                       JoinJob job;
                       job.commandFile = kMergeCommandFileName;
                       job.output = options->output;
                       job.inputs.assign(options->inputs.begin(), options->inputs.end());
                       JoinerOutcome outcome = JoinThroughCommandFile(job);
                       if (outcome.success) return kExitOk;
                       // flvbind's message names the files, whose names may hold anything.
                       std::cerr << TerminalSafe(outcome.message) << "\n";
                       if (outcome.exitCode > 0) return outcome.exitCode;
                       if (outcome.signal > 0) return 128 + outcome.signal;
                       return outcome.exitCode == 0 ? kExitFailed
                                                    : 127;  // 127: the joiner did not start
                   },
                   false};
}

Command MakeJoinCommand(CLI::App& app, CliContext&) {
    return AddJoin(app, "join");
}

// Its old name: not listed by --help nor offered by the completion.
Command MakeMergeAlias(CLI::App& app, CliContext&) {
    Command alias = AddJoin(app, "merge");
    alias.sub->group("");
    return alias;
}

const bool registered = RegisterCommand(&MakeJoinCommand) && RegisterCommand(&MakeMergeAlias);

}  // namespace

}  // namespace flvgrab::cli
