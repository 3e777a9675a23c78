// sitesim: the video site, the parsing service and the file servers on one loopback port.
#include "Manifest.h"
#include "Pages.h"
#include "Site.h"
#include "site/Endpoints.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>

#ifndef FLVGRAB_SITESIM_FIXTURES
#define FLVGRAB_SITESIM_FIXTURES ""
#endif

int main(int argc, char** argv) {
    CLI::App app{"Stand-in for the video site, the parsing service and the file servers"};
    int port = 0;
    std::string fixtures = FLVGRAB_SITESIM_FIXTURES;
    std::string manifestFile;
    std::string logFile;
    flvgrab::sim::Hosts hosts{flvgrab::VideoPageHost,
                              flvgrab::ChannelHost,
                              flvgrab::ShowPageHost,
                              flvgrab::PlayerHost,
                              flvgrab::DefaultParsingServiceHost,
                              flvgrab::DefaultServiceToken,
                              "files.sitesim.local"};
    app.add_option("--port", port, "Port on 127.0.0.1 (0: an ephemeral one)")
        ->check(CLI::Range(0, 65535));
    app.add_option("--fixtures", fixtures, "Folder holding manifest.json");
    app.add_option("--manifest", manifestFile, "Manifest file (instead of --fixtures)");
    app.add_option("--log", logFile, "Request log, one JSON object a line");
    app.add_option("--service-host", hosts.service, "Host name of the parsing service");
    app.add_option("--service-token", hosts.token, "Token the parsing service accepts");
    app.add_option("--file-host", hosts.files, "Host name of the segment file server");
    bool watchStdin = false;
    app.add_flag("--watch-stdin", watchStdin,
                 "End when stdin reaches its end (a test harness holds the other end of a pipe, "
                 "so sitesim goes when the harness goes, however it ends)");
    CLI11_PARSE(app, argc, argv);

    if (manifestFile.empty()) {
        if (fixtures.empty()) {
            std::cerr << "sitesim: give --fixtures or --manifest\n";
            return 2;
        }
        manifestFile = (std::filesystem::path(fixtures) / "manifest.json").string();
    }

    flvgrab::sim::Manifest manifest;
    try {
        manifest = flvgrab::sim::LoadManifest(manifestFile);
    } catch (const std::exception& e) {
        std::cerr << "sitesim: " << e.what() << "\n";
        return 1;
    }

    // Signals are taken by one thread with sigwait; every other thread keeps them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    flvgrab::sim::Site site(std::move(manifest), hosts);
    if (!logFile.empty() && !site.OpenLog(logFile)) {
        std::cerr << "sitesim: cannot write " << logFile << "\n";
        return 1;
    }
    const int bound = site.Bind(port);
    if (bound <= 0) {
        std::cerr << "sitesim: cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }

    std::thread stopper([&site, stopSignals] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        site.Stop();
    });

    if (watchStdin) {
        // Ends the way a signal does, through the signal thread; this thread touches nothing
        // that main destroys.
        std::thread([] {
            char buf[256];
            while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
            }
            kill(getpid(), SIGTERM);
        }).detach();
    }

    // The socket listens already; connections wait in its backlog until Serve takes them.
    std::printf("listening 127.0.0.1:%d\n", bound);
    std::fflush(stdout);

    const bool ok = site.Serve();
    // Serve ended without a signal: wake the signal thread so it can be joined.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return ok ? 0 : 1;
}
