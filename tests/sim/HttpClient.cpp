/*
 * Test HTTP client built on one libcurl easy handle. Get and Head both go through Perform, which
 * sets every option again on the shared handle, gathers the body and header lines through the two
 * callbacks into a Reply, and then reads the status, time and connection count. The connect-to
 * list is built once from the sim in the constructor and is freed with the handle in the
 * destructor. The per-request header list lasts for one Perform only.
 */
#include "HttpClient.h"

#include <algorithm>
#include <cctype>

namespace flvgrab::test {

namespace {

// Appends each chunk to the string passed as user data; returning the full size tells libcurl that
// every byte was taken, and any smaller value would abort the transfer.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Called once per header line, status line included. Lines without a colon, such as the status
// line and the blank line that ends the headers, add nothing; for example "Content-Type:
// text/html\r\n" becomes ("content-type", "text/html").
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
    std::string line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) headers->clear();  // a new response (after a redirect)
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        // For a value made only of blanks, find_last_not_of gives npos, npos + 1 wraps to 0, and
        // the value ends up empty.
        value.erase(value.find_last_not_of(" \t\r\n") + 1);
        headers->emplace_back(name, value);
    }
    return size * count;
}

}  // namespace

// Linear search by exact name; callers must pass the name already lower-cased.
bool Reply::Has(const std::string& lowerName) const {
    for (const auto& h : headers)
        if (h.first == lowerName) return true;
    return false;
}

// Returns the first header of that name, or empty text when none exists, so only Has can tell an
// absent header from an empty one.
std::string Reply::Header(const std::string& lowerName) const {
    for (const auto& h : headers)
        if (h.first == lowerName) return h.second;
    return "";
}

HttpClient::HttpClient(const Sitesim& sim) : handle_(curl_easy_init()) {
    connectTo_ = curl_slist_append(nullptr, sim.ConnectTo().c_str());
}

HttpClient::~HttpClient() {
    curl_easy_cleanup(handle_);
    curl_slist_free_all(connectTo_);
}

Reply HttpClient::Get(const std::string& url, const std::vector<std::string>& headers) {
    return Perform(url, headers, false);
}

Reply HttpClient::Head(const std::string& url, const std::vector<std::string>& headers) {
    return Perform(url, headers, true);
}

// Options stay set on the handle between calls, so each option this request relies on is set
// again, including the switch between HEAD and GET that an earlier call may have flipped.
Reply HttpClient::Perform(const std::string& url, const std::vector<std::string>& headers,
                          bool head) {
    Reply r;
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_CONNECT_TO, connectTo_);
    // An empty proxy string stops libcurl from using proxy settings taken from the environment.
    curl_easy_setopt(handle_, CURLOPT_PROXY, "");
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_NOBODY, head ? 1L : 0L);
    curl_easy_setopt(handle_, CURLOPT_HTTPGET, head ? 0L : 1L);
    if (head) curl_easy_setopt(handle_, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &r.headers);
    // With a limit set, a speed below one byte per second that lasts silentLimit_ seconds aborts
    // the transfer.
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, silentLimit_ > 0 ? 1L : 0L);
    curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME, silentLimit_);
    r.code = curl_easy_perform(handle_);
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_getinfo(handle_, CURLINFO_TOTAL_TIME, &r.seconds);
    // Counts the connections this request opened; 0 means a kept-alive connection was reused.
    curl_easy_getinfo(handle_, CURLINFO_NUM_CONNECTS, &r.newConnections);
    // The handle still points at the header list, so it is detached before the list is freed.
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    return r;
}

}  // namespace flvgrab::test
