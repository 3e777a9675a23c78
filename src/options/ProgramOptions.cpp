/*
 * Puts the options that both front ends share on a caller's CLI11 parser and reads the command
 * line with them. The constructor registers the options; Parse must come after it, and only then
 * are the Values complete. The proxy is bound to its own string and checked through its option's
 * count. This lets "not given" (nullopt) be told apart from "given empty" (a direct connection).
 */
#include "options/ProgramOptions.h"

#include "net/Proxy.h"

#include <algorithm>
#include <iostream>

namespace flvgrab {

SharedOptions::SharedOptions(CLI::App& parser) : parser_(parser) {
    // CLI::Success ends parsing; the caller catches it after the version has been printed.
    parser.add_flag_callback(
        "--version",
        [] {
            std::cout << FLVGRAB_PRODUCT_NAME << " " << FLVGRAB_VERSION_TEXT << "\n";
            throw CLI::Success();
        },
        "Print the version and exit");
    parser
        .add_option("--connect-to", values_.connectTo,
                    "Route requests for HOST:PORT to TO_HOST:TO_PORT (curl syntax, repeatable; "
                    "an empty HOST or PORT matches any)")
        ->type_name("HOST:PORT:TO_HOST:TO_PORT");
    // Bound to proxy_ rather than to values_.proxy. The stored pointer tells Parse whether the
    // option appeared at all.
    proxyOption_ = parser
                       .add_option("--proxy", proxy_,
                                   "Proxy for every request, SCHEME://[USER:PASSWORD@]HOST[:PORT] "
                                   "with SCHEME http, https, socks4, socks4a, socks5 or socks5h; "
                                   "\"\" for a direct connection (overrides the settings file)")
                       ->type_name("URL");
    parser.add_option("--service-host", values_.serviceHost,
                      "Parsing service host (overrides the settings file)");
    parser.add_option("--service-token", values_.serviceToken,
                      "Parsing service access token (overrides the settings file)");
}

void SharedOptions::Parse(int argc, char** argv) {
    // CLI11's vector overload of parse takes arguments from the back, so the list from
    // ProxyArguments is reversed to keep the command line's order.
    std::vector<std::string> arguments = ProxyArguments(argc, argv);
    std::reverse(arguments.begin(), arguments.end());  // the parser takes them from the back
    parser_.parse(arguments);
    // Read: the process listing need not show the password any longer.
    HideProxyPasswords(argc, argv);
    // A count above 0 sets the proxy even when it is empty, which stands for a direct connection.
    // Without the option, the proxy stays nullopt.
    if (proxyOption_->count() > 0) values_.proxy = proxy_;
}

}  // namespace flvgrab
