// The desktop program's proxy: --proxy read, checked and hidden from the process listing; the
// option over the settings file; the play window's browser view through the same proxy where
// the engine can go through it, and nowhere where it cannot.
#include "AppTestSupport.h"
#include "WindowSuiteFixture.h"

#include "app/BrowserNetwork.h"
#include "app/CommandLine.h"
#include "app/PlayWindow.h"
#include "app/WorkerThreads.h"
#include "net/CurlSetup.h"
#include "net/Proxy.h"
#include "support/TestProxy.h"

#include <QJsonObject>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QTest>
#include <QWebEngineView>

#include <filesystem>
#include <optional>

using namespace flvgrab;
using namespace flvgrab::apptest;

namespace {

constexpr int kWaitMs = 60000;
constexpr const char* kUnplayable = "XNoSuchVideo9";

void WriteProxySetting(const IsolatedHome& home, const std::string& line) {
    QVERIFY(home.WriteSettings(QByteArray("[network]\n") + QByteArray::fromStdString(line) + "\n"));
}

// A command line whose words ParseOptions may overwrite in place.
struct CommandLine {
    explicit CommandLine(std::vector<std::string> words) : words(std::move(words)) {
        for (std::string& word : this->words) argv.push_back(word.data());
    }
    bool Parse(ProgramOptions& options, int& exitCode) {
        return app::ParseOptions(static_cast<int>(argv.size()), argv.data(), options, exitCode);
    }
    std::vector<std::string> words;
    std::vector<char*> argv;
};

ProgramOptions WithProxy(const std::string& proxy) {
    ProgramOptions options;
    options.proxy = proxy;
    return options;
}

}  // namespace

class ProxyTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void optionIsReadCheckedAndHiddenFromTheListing();
    void optionAndSettingChooseForCurlAndTheBrowser();
    void malformedSettingIsAProblemShownWithoutThePassword();
    void playWindowLoadsThroughTheProxy_data();
    void playWindowLoadsThroughTheProxy();
    void playWindowLoadsNothingPastAProxyTheEngineCannotUse();

  private:
    // Opens a play window on a video with nothing to play and waits for the site's player page
    // to finish loading (its text in `text`); false when no load ended.
    bool PlayAndWait(QString* text);
    // The engine takes up a changed application proxy with its next request, so the first
    // load after a change may still go the old way: a few loads, until one arrives.
    bool PlayUntilLoaded(QString* text);

    WindowSuiteFixture fixture_{{.homeForEachTest = false}};
};

void ProxyTest::initTestCase() {
    fixture_.StartSuite();
    // The browser engine alone may reach the player's host directly (its rules are read once,
    // before its first view), so that a page the engine must not load could load if it tried.
    // The program's own requests get no connect-to list: the test proxies know where the
    // site's names live.
    ProgramOptions options;
    options.connectTo = {"player.youku.com:80:127.0.0.1:" + std::to_string(fixture_.Site().Port())};
    app::ApplyOptions(options);
    SetConnectToList({});
}

void ProxyTest::init() {
    fixture_.StartTest();
}

void ProxyTest::cleanup() {
    // A play window's page goes at once, not with the next round of events.
    for (QWidget* window : TopLevels(QStringLiteral("PlayWindow"))) delete window;
    std::filesystem::remove(fixture_.Home().Home() / ".config" / "flvgrab" / "flvgrab.ini");
    app::ApplyOptions({});
    fixture_.EndTest();
}

void ProxyTest::cleanupTestCase() {
    fixture_.EndSuite();
}

void ProxyTest::optionIsReadCheckedAndHiddenFromTheListing() {
    CommandLine line(
        {"flvgrab", "-platform", "offscreen", "--proxy", "socks5h://me:hunter2@127.0.0.1:1080"});
    ProgramOptions options;
    int exitCode = -1;
    QVERIFY(line.Parse(options, exitCode));
    QCOMPARE(exitCode, 0);
    QCOMPARE(options.proxy, std::optional<std::string>("socks5h://me:hunter2@127.0.0.1:1080"));
    QCOMPARE(QByteArray(line.argv[4]), QByteArray("socks5h://me:*******@127.0.0.1:1080"));

    CommandLine empty({"flvgrab", "--proxy="});
    ProgramOptions direct;
    QVERIFY(empty.Parse(direct, exitCode));
    QCOMPARE(direct.proxy, std::optional<std::string>(""));

    // Malformed: a usage error at once, before any window or request.
    CommandLine bad({"flvgrab", "--proxy", "ftp://me:hunter2@h"});
    ProgramOptions ignored;
    QVERIFY(!bad.Parse(ignored, exitCode));
    QCOMPARE(exitCode, 1);
}

void ProxyTest::optionAndSettingChooseForCurlAndTheBrowser() {
    struct Case {
        const char* setting;  // nullptr: no line in the file
        std::optional<std::string> option;
        ProgramProxy::Kind kind;
        QNetworkProxy::ProxyType browser;
        const char* browserHost;
        int browserPort;
        bool browserUsable;
    } cases[] = {
        {nullptr, std::nullopt, ProgramProxy::Kind::Unset, QNetworkProxy::NoProxy, "", 0, true},
        {"proxy = http://me:pw@10.1.1.1:3128", std::nullopt, ProgramProxy::Kind::Given,
         QNetworkProxy::HttpProxy, "10.1.1.1", 3128, true},
        {"proxy = http://10.1.1.1:3128", "socks5h://gate", ProgramProxy::Kind::Given,
         QNetworkProxy::Socks5Proxy, "gate", 1080, true},
        {"proxy = socks5://h:9", "", ProgramProxy::Kind::Direct, QNetworkProxy::NoProxy, "", 0,
         true},
        {"proxy =", std::nullopt, ProgramProxy::Kind::Direct, QNetworkProxy::NoProxy, "", 0, true},
        // What the engine cannot go through: it loads nothing rather than go around.
        {nullptr, "socks4a://h:1080", ProgramProxy::Kind::Given, QNetworkProxy::NoProxy, "", 0,
         false},
        {nullptr, "https://h", ProgramProxy::Kind::Given, QNetworkProxy::NoProxy, "", 0, false},
        {nullptr, "socks5://me:pw@h:1", ProgramProxy::Kind::Given, QNetworkProxy::NoProxy, "", 0,
         false},
    };
    for (const Case& c : cases) {
        const QByteArray label = QByteArray(c.setting ? c.setting : "-") + " / " +
                                 QByteArray::fromStdString(c.option.value_or("-"));
        if (c.setting) {
            WriteProxySetting(fixture_.Home(), c.setting);
        } else {
            std::filesystem::remove(fixture_.Home().Home() / ".config" / "flvgrab" / "flvgrab.ini");
        }
        ProgramOptions options;
        options.proxy = c.option;
        app::ApplyOptions(options);
        QVERIFY2(app::ProxyProblem().empty(), label.constData());
        QVERIFY2(CurrentProgramProxy().kind == c.kind, label.constData());
        const QNetworkProxy browser = QNetworkProxy::applicationProxy();
        QVERIFY2(browser.type() == c.browser, label.constData());
        if (c.browser == QNetworkProxy::HttpProxy || c.browser == QNetworkProxy::Socks5Proxy) {
            QCOMPARE(browser.hostName(), QString::fromUtf8(c.browserHost));
            QCOMPARE(int(browser.port()), c.browserPort);
            // The engine gets no password this way; the page answers for it.
            QVERIFY(browser.password().isEmpty());
        }
        QVERIFY2(app::BrowserCanUseProxy() == c.browserUsable, label.constData());
    }
}

void ProxyTest::malformedSettingIsAProblemShownWithoutThePassword() {
    WriteProxySetting(fixture_.Home(), "proxy = socks5://me:hunter2@proxy host:1080");
    app::ApplyOptions({});
    const std::string problem = app::ProxyProblem();
    QVERIFY(problem.find("socks5://me:***@proxy host:1080") != std::string::npos);
    QVERIFY(problem.find("flvgrab.ini") != std::string::npos);
    QVERIFY(problem.find("hunter2") == std::string::npos);
    // Nothing is left installed that a request could follow.
    QVERIFY(CurrentProgramProxy().kind == ProgramProxy::Kind::Unset);
    QVERIFY(!app::BrowserCanUseProxy());

    // The option still wins over the broken file.
    app::ApplyOptions(WithProxy(""));
    QVERIFY(app::ProxyProblem().empty());
}

bool ProxyTest::PlayAndWait(QString* text) {
    auto* play = new app::PlayWindow();
    play->show();
    // A video with nothing to play: the window shows the site's own player page, which the
    // browser engine loads itself. Its view is made when the window falls back, so the load is
    // watched from that moment on.
    // The connections end with this function: nothing writes into its locals afterwards.
    QObject watching;
    std::optional<bool> loaded;
    QWebEngineView* view = nullptr;
    connect(play, &app::PlayWindow::stateChanged, &watching, [&](app::PlayWindow::State state) {
        if (state != app::PlayWindow::State::Fallback) return;
        for (QWebEngineView* candidate :
             play->findChildren<QWebEngineView*>(QStringLiteral("超文本浏览框1"))) {
            if (candidate->url().toString().contains(QLatin1String(kUnplayable))) view = candidate;
        }
        if (view)
            connect(view, &QWebEngineView::loadFinished, &watching, [&](bool ok) { loaded = ok; });
    });
    play->Play(QStringLiteral("http://v.youku.com/v_show/id_%1.html").arg(kUnplayable),
               Quality::Standard);
    if (!QTest::qWaitFor([&] { return loaded.has_value(); }, kWaitMs) || view == nullptr)
        return false;
    bool gotText = false;
    view->page()->toPlainText([&](const QString& plain) {
        *text = plain;
        gotText = true;
    });
    return QTest::qWaitFor([&] { return gotText; }, kWaitMs);
}

bool ProxyTest::PlayUntilLoaded(QString* text) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (PlayAndWait(text) && text->contains(QLatin1String(kUnplayable))) return true;
        for (QWidget* window : TopLevels(QStringLiteral("PlayWindow"))) delete window;
    }
    return false;
}

void ProxyTest::playWindowLoadsThroughTheProxy_data() {
    QTest::addColumn<bool>("http");
    QTest::addColumn<QString>("user");
    QTest::newRow("http with a password") << true << QStringLiteral("me");
    QTest::newRow("socks5h") << false << QString();
}

void ProxyTest::playWindowLoadsThroughTheProxy() {
    QFETCH(bool, http);
    QFETCH(QString, user);
    test::TestProxy proxy({http ? test::TestProxy::Kind::Http : test::TestProxy::Kind::Socks,
                           user.toStdString(), "p@ss", "127.0.0.1", fixture_.Site().Port()});
    const std::string credentials = user.isEmpty() ? "" : user.toStdString() + ":p%40ss@";
    app::ApplyOptions(
        WithProxy(std::string(http ? "http://" : "socks5h://") + credentials + proxy.HostPort()));
    QVERIFY(app::ProxyProblem().empty());

    QString text;
    QVERIFY2(PlayUntilLoaded(&text), qPrintable(text.left(300)));
    QVERIFY2(text.contains(QLatin1String(kUnplayable)), qPrintable(text.left(200)));
    bool player = false;
    for (const test::ProxyRecord& record : proxy.Accepted()) {
        player = player || record.host == "player.youku.com";
        if (!user.isEmpty()) QVERIFY(record.offeredCredentials);
    }
    QVERIFY(player);
}

void ProxyTest::playWindowLoadsNothingPastAProxyTheEngineCannotUse() {
    // Without a proxy the route to the player's host works.
    app::ApplyOptions({});
    QString direct;
    QVERIFY2(PlayUntilLoaded(&direct), qPrintable(direct.left(300)));
    QVERIFY2(direct.contains(QLatin1String(kUnplayable)), qPrintable(direct.left(200)));
    for (QWidget* window : TopLevels(QStringLiteral("PlayWindow"))) delete window;

    test::TestProxy proxy(
        {test::TestProxy::Kind::Socks, "", "", "127.0.0.1", fixture_.Site().Port()});
    app::ApplyOptions(WithProxy("socks4a://" + proxy.HostPort()));
    QVERIFY(!app::BrowserCanUseProxy());
    // The direct route to the player's host is there, and not taken.
    // The program's own requests may use that proxy; the browser view may not, and must not
    // go around it either.
    const int before = fixture_.Site().Requests().size();
    QString text;
    PlayAndWait(&text);
    QVERIFY(!text.contains(QLatin1String(kUnplayable)));
    for (const test::ProxyRecord& record : proxy.Accepted())
        QVERIFY2(record.host != "player.youku.com", "the view went through a proxy it cannot use");
    // The player page itself (the program's own requests for the video page and the service go
    // through the proxy and reach sitesim too; the direct view before may still ask for its icon).
    for (const QJsonObject& request : fixture_.Site().Requests().mid(before)) {
        const QString target = request.value(QStringLiteral("target")).toString();
        QVERIFY2(!target.startsWith(QLatin1String("/player.php/")),
                 qPrintable(QStringLiteral("the view went around the proxy: ") + target));
    }
}

QTEST_MAIN(ProxyTest)
#include "proxy_test.moc"
