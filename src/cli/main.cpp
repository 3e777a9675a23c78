/*
 * Builds the command-line program: command files add factories through RegisterCommand, and main
 * asks each factory to add its subcommand before parsing. After parsing, the shared network
 * options are copied into the context and the connect-to list is applied. The first parsed
 * subcommand then runs, after the proxy is checked whenever one was given or the command makes
 * requests.
 */
#include "Commands.h"
#include "net/CurlSetup.h"
#include "net/Proxy.h"
#include "options/ProgramOptions.h"
#include "settings/Settings.h"

#include <iostream>

namespace flvgrab::cli {

static std::vector<CommandFactory>& Factories() {
    // The function-local static is built on first use, so RegisterCommand works whatever order
    // other files' static initializers run in.
    static std::vector<CommandFactory> factories;
    return factories;
}

bool RegisterCommand(CommandFactory factory) {
    Factories().push_back(factory);
    return true;
}

}  // namespace flvgrab::cli

int main(int argc, char** argv) {
    using namespace flvgrab::cli;
    CLI::App app{flvgrab::kProgramDescription};
    app.name("flvgrab-cli");
    app.require_subcommand(1);
    app.footer(
        "Examples:\n"
        "  flvgrab-cli get http://v.youku.com/v_show/id_XNzM0MTI2NDM2.html\n"
        "  flvgrab-cli analyze http://i.youku.com/u/UMjA0NzE2NjY4\n"
        "  flvgrab-cli batch addresses.txt\n"
        "  flvgrab-cli join all.flv 0.flv 1.flv 2.flv\n"
        "  flvgrab-cli --proxy socks5h://127.0.0.1:1080 get URL\n"
        "  flvgrab-cli COMMAND --help    (options and examples of one command)");
    app.set_help_all_flag("--help-all", "Show help for every subcommand");
    flvgrab::SharedOptions options(app);

    CliContext context;
    std::vector<Command> commands;
    // Factories must run before parsing so their subcommands and options exist when the arguments
    // are read.
    for (CommandFactory factory : Factories()) commands.push_back(factory(app, context));

    try {
        options.Parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit gives 0 for help requests, which then exit as success. Every other parse error
        // is a usage error.
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }
    context.connectTo = options.Values().connectTo;
    context.serviceHost = options.Values().serviceHost;
    context.serviceToken = options.Values().serviceToken;
    context.proxy = options.Values().proxy;

    flvgrab::SetConnectToList(context.connectTo);
    for (const Command& command : commands) {
        // Only the first parsed subcommand runs, and its result is the exit code.
        if (!command.sub || !command.sub->parsed()) continue;
        if (context.proxy || command.makesRequests) {
            // A broken proxy is a usage error, found before any request is made.
            std::string error;
            if (!flvgrab::ChooseProgramProxy(context.proxy, flvgrab::LoadNetworkSettings().proxy,
                                             flvgrab::SettingsFilePath().string(), error)) {
                std::cerr << "flvgrab-cli: " << error << "\n";
                return kExitUsage;
            }
        }
        return command.run();
    }
    // Reached only when no registered command was parsed.
    return kExitUsage;
}
