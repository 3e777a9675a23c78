// sitesim's HTTP side: one server that answers for every host by the Host header.
#pragma once

#include "Manifest.h"
#include "Pages.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <httplib.h>

namespace flvgrab::sim {

class Site {
  public:
    Site(Manifest manifest, Hosts hosts);
    ~Site();
    Site(const Site&) = delete;
    Site& operator=(const Site&) = delete;

    // One JSON object a line for every request, written as it arrives.
    bool OpenLog(const std::string& file);

    // Binds to 127.0.0.1 (port 0: an ephemeral one); returns the port or -1.
    int Bind(int port);
    // Serves until Stop(); false when the server could not run.
    bool Serve();
    // From another thread: ends waits and stalls and makes Serve return.
    void Stop();

  private:
    void Route(const httplib::Request& req, httplib::Response& res);
    void Log(const httplib::Request& req);
    void ServeService(const httplib::Request& req, httplib::Response& res);
    void ServeFile(const FileEntry& file, const httplib::Request& req, httplib::Response& res);
    // A file of an HLS stream made at fixture time (the manifest folder's hls/STREAM/FILE).
    void ServeStream(const std::string& stream, const std::string& file,
                     const httplib::Request& req, httplib::Response& res);
    void ServeControl(const httplib::Request& req, httplib::Response& res);
    std::uint64_t VersionOf(const std::string& file);
    // Sleeps, waking early when the server stops; false when it stopped.
    bool Wait(double seconds);

    Manifest manifest_;
    Hosts hosts_;
    std::unique_ptr<httplib::Server> server_;

    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::mutex logMutex_;
    std::FILE* log_ = nullptr;
    unsigned long long logSeq_ = 0;

    std::mutex countMutex_;
    std::map<std::string, unsigned long long> requestCounts_;    // per file, for fail_every
    std::map<std::string, std::uint64_t> versions_;              // per file, 0 unless set
    std::set<std::pair<std::string, std::uint64_t>> cutStarts_;  // range starts cut_half has cut
    std::map<std::string, std::uint64_t> bytesSent_;             // body bytes per file

    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    bool stopping_ = false;
    bool served_ = false;
};

}  // namespace flvgrab::sim
