// A plain libcurl client for sitesim's own tests: one handle (so keep-alive applies), routed
// to one sitesim, with the whole reply at hand (status, headers, body, timing, connections).
#pragma once

#include "support/Sitesim.h"

#include <curl/curl.h>

#include <string>
#include <vector>

namespace flvgrab::test {

struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    double seconds = 0;
    long newConnections = 0;

    bool Has(const std::string& lowerName) const;
    std::string Header(const std::string& lowerName) const;
};

class HttpClient {
  public:
    explicit HttpClient(const Sitesim& sim);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    Reply Get(const std::string& url, const std::vector<std::string>& headers = {});
    Reply Head(const std::string& url, const std::vector<std::string>& headers = {});
    // Gives up when nothing arrives for this many seconds (0: never).
    void SetSilentLimit(long seconds) { silentLimit_ = seconds; }

  private:
    Reply Perform(const std::string& url, const std::vector<std::string>& headers, bool head);

    CURL* handle_;
    curl_slist* connectTo_ = nullptr;
    long silentLimit_ = 0;
};

}  // namespace flvgrab::test
