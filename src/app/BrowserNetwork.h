// How the browser engine of the play window reaches the network: through the program's proxy
// where it can go through it, and along the same connect-to routing as every curl handle.
#pragma once

#include <optional>
#include <string>
#include <vector>

class QWebEnginePage;

namespace flvgrab::app {

// Installs the program's proxy, the option over the settings file, for every curl handle and,
// as far as it can take it, for the browser engine.
void ApplyProgramProxy(const std::optional<std::string>& option);

// Why the proxy of the last ApplyProgramProxy could not be used (a malformed value in the
// settings file); empty when it could. The program then says so and starts no request.
std::string ProxyProblem();

// False while the program's proxy is one the browser engine cannot go through (https, socks4,
// socks4a, or socks5 with a password): the browser views then load nothing from the network
// rather than go around the proxy.
bool BrowserCanUseProxy();

// Prepares a browser page for the program's proxy: answers the proxy's request for credentials
// with the user and password of an HTTP proxy, and blocks the page's network requests when the
// engine cannot go through the proxy.
void PrepareBrowserPage(QWebEnginePage* page);

// The browser engine's counterpart of a connect-to list: "MAP host[:port] to_host[:to_port]"
// rules, comma-separated. Entries without a target host are left out.
std::string HostResolverRules(const std::vector<std::string>& connectTo);

// Gives the browser engine the rules of a connect-to list. The engine reads them once, when it
// starts: called before its first view.
void RouteBrowserEngine(const std::vector<std::string>& connectTo);

}  // namespace flvgrab::app
