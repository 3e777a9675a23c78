// What every window suite stands on, set up and torn down in one order: a private home, a
// sitesim, the "下载失败！" message of the program, and at the end of each test the message
// boxes, the windows, the last download and the windows' workers, in that order, before the home
// they wrote into goes away.
#pragma once

#include "AppTestSupport.h"

#include <QString>
#include <QWidget>

#include <memory>
#include <vector>

namespace flvgrab::apptest {

class WindowSuiteFixture {
  public:
    struct Setup {
        bool sitesim = true;          // the suite talks to a sitesim
        bool homeForEachTest = true;  // else one home for the whole suite
        bool routeBrowser = false;    // the browser engine too goes to the sitesim
        bool needsJoiner = false;     // flvbind must be found
    };

    explicit WindowSuiteFixture(Setup setup);
    WindowSuiteFixture();
    ~WindowSuiteFixture();
    WindowSuiteFixture(const WindowSuiteFixture&) = delete;
    WindowSuiteFixture& operator=(const WindowSuiteFixture&) = delete;

    // From initTestCase, init, cleanup and cleanupTestCase. A problem is reported as the slot's
    // failure (QVERIFY), so each is called as the slot's last statement.
    // The sitesim serves `manifest`; empty: the default fixtures.
    void StartSuite(const QString& manifest = {});
    void StartTest();
    void EndTest();
    void EndSuite();

    // Hands a window of the suite to the fixture, which destroys it at the end of the test,
    // after the other windows have closed and the workers have ended, before the home goes.
    template <typename W>
    W* Keep(std::unique_ptr<W> window) {
        W* kept = window.get();
        kept_.push_back(std::move(window));
        return kept;
    }

    IsolatedHome& Home() const { return *home_; }
    Sitesim& Site() const { return *sitesim_; }

  private:
    Setup setup_;
    std::unique_ptr<IsolatedHome> home_;
    std::unique_ptr<Sitesim> sitesim_;
    std::vector<std::unique_ptr<QWidget>> kept_;
};

}  // namespace flvgrab::apptest
