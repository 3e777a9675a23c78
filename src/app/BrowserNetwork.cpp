/*
 * Carries the program's proxy and connect-to routing over to the browser engine. ApplyProgramProxy
 * chooses the proxy, sets Qt's application proxy and records in one program-wide state whether the
 * engine can use that proxy and why not. BrowserCanUseProxy and ProxyProblem read that state back.
 * PrepareBrowserPage consults it for each page, either blocking all web requests or answering the
 * proxy's request for credentials. HostResolverRules turns connect-to entries into engine rules,
 * and RouteBrowserEngine appends them to the engine's flags environment variable, so it has to run
 * before the engine starts.
 */
#include "app/BrowserNetwork.h"

#include "net/Proxy.h"
#include "settings/Settings.h"

#include <QAuthenticator>
#include <QNetworkProxy>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>

#include <iostream>
#include <memory>

namespace flvgrab::app {

namespace {

// Result of the last ApplyProgramProxy; usable stays true unless the choice failed or the proxy is
// of a kind the engine cannot take.
struct BrowserProxyState {
    bool usable = true;
    std::string problem;
};

// A function-local static: one state for the whole program, built on first use.
BrowserProxyState& BrowserProxy() {
    static BrowserProxyState state;
    return state;
}

// Lets nothing of a page reach the network: for a proxy the browser engine cannot use.
class NetworkBlocker : public QWebEngineUrlRequestInterceptor {
  public:
    using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
    // Only the four network schemes are blocked; a request with any other scheme passes untouched.
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        const QString scheme = info.requestUrl().scheme();
        if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss")
            info.block(true);
    }
};

// Splits at every separator and keeps empty parts: "a::b" gives {"a", "", "b"}, an empty entry
// gives one empty part, and a trailing separator adds a final empty part.
std::vector<std::string> Split(const std::string& entry, char separator) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : entry) {
        if (c == separator) {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    return parts;
}

}  // namespace

// The browser engine takes the program's proxy as its application proxy where it can go
// through it: an HTTP proxy (credentials are asked for by the page, PrepareBrowserPage) or a
// SOCKS 5 proxy without credentials, which the engine always lets resolve names.
void ApplyProgramProxy(const std::optional<std::string>& option) {
    BrowserProxyState& state = BrowserProxy();
    // Reset first, so that a problem or a refusal from an earlier call does not linger.
    state = {};
    // On failure the curl proxy is cleared and the engine is marked unusable, so pages load
    // nothing rather than go around the proxy; the reason is left in problem.
    if (!ChooseProgramProxy(option, LoadNetworkSettings().proxy, SettingsFilePath().string(),
                            state.problem)) {
        SetProgramProxy({});
        state.usable = false;
        return;
    }
    const ProgramProxy proxy = CurrentProgramProxy();
    if (proxy.kind != ProgramProxy::Kind::Given) {
        // The engine's own way, with or without a choice: straight to the site.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        return;
    }
    const ProxyAddress& address = proxy.address;
    // The port, or the scheme's default when none is given, is narrowed to the quint16 that
    // QNetworkProxy takes.
    const auto port = static_cast<quint16>(address.PortOrDefault());
    const QString host = QString::fromStdString(address.host);
    if (address.scheme == "http") {
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, host, port));
    } else if (address.scheme.starts_with("socks5") && !address.hasUser) {
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, host, port));
    } else {
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        state.usable = false;
        std::cerr << "flvgrab: the play window's browser view cannot go through the proxy "
                  << proxy.shown << " (it takes http, and socks5 without a password); "
                  << "it loads no page from the network\n";
    }
}

std::string ProxyProblem() {
    return BrowserProxy().problem;
}

bool BrowserCanUseProxy() {
    return BrowserProxy().usable;
}

void PrepareBrowserPage(QWebEnginePage* page) {
    const ProgramProxy proxy = CurrentProgramProxy();
    if (!BrowserCanUseProxy()) {
        // The blocker is parented to the page, so it lives exactly as long as that page.
        page->setUrlRequestInterceptor(new NetworkBlocker(page));
        return;
    }
    // With no given proxy, or one without a user, there are no credentials to offer and the
    // engine's default handling applies.
    if (proxy.kind != ProgramProxy::Kind::Given || !proxy.address.hasUser) return;
    // Once a page: credentials the proxy refused are not offered again and again.
    auto answered = std::make_shared<bool>(false);
    QObject::connect(
        page, &QWebEnginePage::proxyAuthenticationRequired, page,
        [proxy, answered](const QUrl&, QAuthenticator* authenticator, const QString& proxyHost) {
            // A request from a different host, or a second request after the first answer was
            // refused, gets an empty authenticator.
            if (*answered || proxyHost != QString::fromStdString(proxy.address.host)) {
                *authenticator = QAuthenticator();  // cancels
                return;
            }
            *answered = true;
            authenticator->setUser(QString::fromStdString(proxy.address.user));
            authenticator->setPassword(QString::fromStdString(proxy.address.password));
        });
}

std::string HostResolverRules(const std::vector<std::string>& connectTo) {
    std::string rules;
    for (const std::string& entry : connectTo) {
        std::vector<std::string> parts = Split(entry, ':');
        if (parts.size() != 4 || parts[2].empty()) continue;
        std::string pattern = parts[0].empty() ? "*" : parts[0];
        if (!parts[1].empty()) pattern += ":" + parts[1];
        std::string target = parts[2];
        if (!parts[3].empty()) target += ":" + parts[3];
        // Rules are comma-separated, with no comma before the first.
        if (!rules.empty()) rules += ",";
        rules += "MAP " + pattern + " " + target;
    }
    return rules;
}

void RouteBrowserEngine(const std::vector<std::string>& connectTo) {
    const std::string rules = HostResolverRules(connectTo);
    // With no rules the environment is left as it is.
    if (rules.empty()) return;
    // Flags already set are kept; the rule goes after a space, its value quoted because the rules
    // contain spaces.
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!flags.isEmpty()) flags += ' ';
    flags += "--host-resolver-rules=\"" + QByteArray::fromStdString(rules) + "\"";
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
}

}  // namespace flvgrab::app
