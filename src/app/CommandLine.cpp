/*
 * Reads the options shared with the command-line tool from argv and pushes them into the core and
 * the browser engine. ParseOptions runs first, and ApplyOptions then sets the service overrides,
 * the curl connect-to list, the proxy and the engine's resolver rules, in that order.
 */
#include "app/CommandLine.h"

#include "app/BrowserNetwork.h"
#include "app/ServiceInForce.h"
#include "net/CurlSetup.h"
#include "net/Proxy.h"

#include <iostream>

namespace flvgrab::app {

bool ParseOptions(int argc, char** argv, ProgramOptions& options, int& exitCode) {
    CLI::App parser{kProgramDescription};
    parser.allow_extras();  // Qt's own options (-platform, -style ...) pass through
    SharedOptions shared(parser);
    try {
        shared.Parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11's exit prints the help or the error and returns the matching exit code.
        exitCode = parser.exit(e);
        return false;
    }
    options = shared.Values();
    if (options.proxy) {
        // A malformed --proxy stops the program with exit code 1 before any window exists.
        if (const std::string problem = CheckProxyOption(*options.proxy); !problem.empty()) {
            std::cerr << "flvgrab: " << problem << "\n";
            exitCode = 1;
            return false;
        }
    }
    exitCode = 0;
    return true;
}

void ApplyOptions(const ProgramOptions& options) {
    SetServiceOverrides(options.serviceHost, options.serviceToken);
    SetConnectToList(options.connectTo);
    ApplyProgramProxy(options.proxy);
    RouteBrowserEngine(options.connectTo);
}

}  // namespace flvgrab::app
