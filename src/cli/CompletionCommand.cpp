// flvgrab-cli completion bash: a bash completion script written from the command line's own
// definitions, so every subcommand and option (also those added later) is covered without a
// hand-kept list. Hidden from --help; the build writes the installed completion file with it.
#include "BashCompletion.h"
#include "Commands.h"
#include "CompletionScopes.h"

#include <fstream>
#include <iostream>
#include <memory>

namespace flvgrab::cli {

namespace {

struct CompletionOptions {
    std::string shell;
    std::string output;
};

Command MakeCompletionCommand(CLI::App& app, CliContext&) {
    auto options = std::make_shared<CompletionOptions>();
    CLI::App* sub = app.add_subcommand("completion", "Print a shell completion script");
    sub->group("");  // hidden
    sub->add_option("SHELL", options->shell, "The shell")
        ->check(CLI::IsMember({"bash"}))
        ->required();
    sub->add_option("-o,--output", options->output, "Write the script to FILE")->type_name("FILE");
    // Its own footer: a subcommand without one shows the program's examples.
    sub->footer(
        "Completes flvgrab-cli's commands, their options and the values they take. The\n"
        "package installs it as /usr/share/bash-completion/completions/flvgrab-cli.\n"
        "\n"
        "Examples:\n"
        "  flvgrab-cli completion bash -o ~/.local/share/bash-completion/completions/flvgrab-cli\n"
        "  source <(flvgrab-cli completion bash)");
    return Command{sub,
                   [options, &app] {
                       const std::vector<CompletionScope> scopes = Scopes(app);
                       if (options->output.empty()) {
                           WriteBash(scopes, "flvgrab-cli", std::cout);
                           return std::cout.good() ? kExitOk : kExitFailed;
                       }
                       std::ofstream file(options->output, std::ios::binary | std::ios::trunc);
                       WriteBash(scopes, "flvgrab-cli", file);
                       file.close();
                       if (file.fail()) {
                           std::cerr << "flvgrab-cli completion: cannot write " << options->output
                                     << "\n";
                           return kExitFailed;
                       }
                       return kExitOk;
                   },
                   false};
}

const bool registered = RegisterCommand(&MakeCompletionCommand);

}  // namespace

}  // namespace flvgrab::cli
