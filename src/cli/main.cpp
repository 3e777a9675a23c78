#include "Commands.h"
#include "net/CurlSetup.h"
#include "net/Proxy.h"
#include "settings/Settings.h"

#include <algorithm>
#include <iostream>

namespace flvgrab::cli {

static std::vector<CommandFactory>& Factories() {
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
    CLI::App app{
        "FlvGrab: resolve video pages, download their segments and join them into one FLV file."};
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
    app.add_flag_callback(
        "--version",
        [] {
            std::cout << FLVGRAB_PRODUCT_NAME << " " << FLVGRAB_VERSION_TEXT << "\n";
            throw CLI::Success();
        },
        "Print the version and exit");

    CliContext context;
    app.add_option("--connect-to", context.connectTo,
                   "Route requests for HOST:PORT to TO_HOST:TO_PORT (curl syntax, repeatable; "
                   "an empty HOST or PORT matches any)")
        ->type_name("HOST:PORT:TO_HOST:TO_PORT");
    std::string proxy;
    CLI::Option* proxyOption =
        app.add_option("--proxy", proxy,
                       "Proxy for every request, SCHEME://[USER:PASSWORD@]HOST[:PORT] with "
                       "SCHEME http, https, socks4, socks4a, socks5 or socks5h; \"\" for a "
                       "direct connection (overrides the settings file)")
            ->type_name("URL");
    app.add_option("--service-host", context.serviceHost,
                   "Parsing service host (overrides the settings file)");
    app.add_option("--service-token", context.serviceToken,
                   "Parsing service access token (overrides the settings file)");

    std::vector<Command> commands;
    for (CommandFactory factory : Factories()) commands.push_back(factory(app, context));

    try {
        std::vector<std::string> arguments = flvgrab::ProxyArguments(argc, argv);
        std::reverse(arguments.begin(), arguments.end());  // the parser takes them from the back
        app.parse(arguments);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? kExitOk : kExitUsage;
    }

    // The options have been read: the process listing need not show a proxy's password.
    flvgrab::HideProxyPasswords(argc, argv);
    if (proxyOption->count() > 0) context.proxy = proxy;

    flvgrab::SetConnectToList(context.connectTo);
    for (const Command& command : commands) {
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
    return kExitUsage;
}
