#include "net/PageFetcher.h"

#include "net/Address.h"
#include "net/CurlSetup.h"
#include "net/HttpHead.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <string_view>

namespace flvgrab {

namespace {

constexpr const char* kUserAgent = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)";
constexpr const char* kDefaultAccept =
    "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, "
    "application/x-shockwave-flash, application/vnd.ms-excel, application/vnd.ms-powerpoint, "
    "application/msword, */*\r\n";
constexpr long kConnectTimeoutMs = 18000;
constexpr int kMaxRedirects = 10;

// A text ends at its first zero byte.
std::string_view AsText(std::string_view bytes) {
    const std::size_t zero = bytes.find('\0');
    return zero == std::string_view::npos ? bytes : bytes.substr(0, zero);
}

// The host-and-port piece of an address: from after "http://" (any letter case) or from the
// start, up to the first "/" after that.
struct Piece {
    std::string_view text;
    std::size_t slash = std::string_view::npos;  // byte index of the "/" that ends it
};

Piece HostPortPiece(std::string_view address) {
    const bool scheme = address.size() >= 7 && AsciiLower(address.substr(0, 7)) == "http://";
    const std::size_t begin = scheme ? 7 : 0;
    const int slash = TextFind(address, "/", static_cast<int>(begin) + 1);
    if (slash < 0) return {address.substr(begin)};
    const std::size_t end = static_cast<std::size_t>(slash) - 1;
    return {address.substr(begin, end - begin), end};
}

bool IsHostCharacter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// A host that curl would read as something else (user info, a query, a second address) is
// refused rather than sent somewhere the address does not name.
bool IsPlainHost(std::string_view host) {
    if (host.empty()) return false;
    for (unsigned char c : host) {
        if (!IsHostCharacter(c)) return false;
    }
    return true;
}

bool HasControlByte(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// Bytes that cannot stand in a request line as they are.
std::string EscapeSpaces(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == ' ') {
            out += "%20";
        } else {
            out += c;
        }
    }
    return out;
}

bool IsPost(std::string_view method) {
    return AsciiLower(method) == "post";
}

// The header block: the caller's lines, then each default line whose field name is missing.
Text BuildHeaderBlock(std::string_view address, std::string_view extra, bool withBody,
                      std::string_view postData) {
    Text block(extra);
    if (TextFind(block, "Accept: ", 1, true) < 0) block += kDefaultAccept;
    if (TextFind(block, "Referer: ", 1, true) < 0) {
        block += "Referer: ";
        block += address;
        block += "\r\n";
    }
    if (TextFind(block, "Accept-Language: ", 1, true) < 0) block += "Accept-Language: zh-cn\r\n";
    if (withBody) {
        block += "Content-Type: application/x-www-form-urlencoded\r\n";
        block += "Content-Length: " + std::to_string(postData.size()) + "\r\n";
    }
    return block;
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// curl takes header lines one by one; the block is cut at its CR LF pairs. curl's own lines that
// the block does not name are switched off, so only Host and User-Agent are added to it.
Slist HeaderList(std::string_view block) {
    curl_slist* list = nullptr;
    std::size_t from = 0;
    while (from < block.size()) {
        std::size_t end = block.find("\r\n", from);
        if (end == std::string_view::npos) end = block.size();
        const std::string line(block.substr(from, end - from));
        if (!line.empty()) list = curl_slist_append(list, line.c_str());
        from = end + 2;
    }
    list = curl_slist_append(list, "Expect:");
    list = curl_slist_append(list, "Pragma:");
    list = curl_slist_append(list, "Proxy-Connection:");
    return Slist(list);
}

struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct Transfer {
    Text body;
    bool bodyEnded = false;  // a zero byte was seen: the rest is not kept
    HttpHead head;
    const std::function<void()>* beforeRead = nullptr;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (!transfer->bodyEnded) {
        const std::string_view chunk(data, length);
        const std::string_view text = AsText(chunk);
        transfer->body.append(text);
        transfer->bodyEnded = text.size() < chunk.size();
    }
    return length;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    if (*transfer->beforeRead) (*transfer->beforeRead)();
    return 0;
}

}  // namespace

Text UrlHost(const Text& address) {
    std::string_view piece = HostPortPiece(address).text;
    const int colon = TextFind(piece, ":");
    if (colon > 0) piece = piece.substr(0, static_cast<std::size_t>(colon) - 1);
    return AsciiLower(piece);
}

int UrlPort(const Text& address) {
    const std::string_view piece = HostPortPiece(address).text;
    const int colon = TextFind(piece, ":");
    if (colon < 0) return 80;
    long long port = 0;
    for (std::size_t i = static_cast<std::size_t>(colon); i < piece.size(); ++i) {
        const char c = piece[i];
        if (c < '0' || c > '9') break;
        port = std::min<long long>(port * 10 + (c - '0'), INT_MAX);
    }
    return static_cast<int>(port);
}

// The path starts at the "/" that ends the host-and-port piece. (Searching the address for the
// host instead would find a host such as "h" or "tp" inside "http://".)
Text UrlPath(const Text& address) {
    const Piece piece = HostPortPiece(address);
    return piece.slash == std::string_view::npos ? Text("/") : address.substr(piece.slash);
}

Text PageFetcher(const Text& addressBytes, const FetchOptions& options) {
    const Text address(AsText(addressBytes));
    const Text host = UrlHost(address);
    const int port = UrlPort(address);
    const Text path = UrlPath(address);
    // Control bytes would end the request line or a header line early.
    if (HasControlByte(address) || !IsPlainHost(host) || port < 0 || port > 65535) {
        if (options.responseHeaders) options.responseHeaders->clear();
        return {};
    }

    const Text method = options.method && IsPost(AsText(*options.method))
                            ? Text(AsText(*options.method))
                            : Text("GET");
    const Text postData(options.postData ? AsText(*options.postData) : std::string_view());
    const bool post = method != "GET";
    const bool withBody = post && !postData.empty();
    const Text extra(options.extraHeaders ? AsText(*options.extraHeaders) : std::string_view());
    const Text block = BuildHeaderBlock(address, extra, withBody, postData);

    const std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) {
        if (options.responseHeaders) options.responseHeaders->clear();
        return {};
    }
    CURL* curl = handle.get();

    HandleOptions handleOptions;
    handleOptions.userAgent = kUserAgent;
    handleOptions.connectTimeoutMs = kConnectTimeoutMs;
    handleOptions.silentLimitSeconds = options.silentLimitSeconds;
    if (options.proxy) {
        handleOptions.proxyMode = ProxyMode::Given;
        handleOptions.proxy = Text(AsText(*options.proxy));
    }
    const bool httpProxy = ConfigureCurlHandle(curl, handleOptions);

    const std::string hostPort =
        host + (port != 0 && port != 80 ? ":" + std::to_string(port) : std::string());
    // curl's parser takes this address as the base of relative redirects and cookies, and
    // through an HTTP proxy for the request line; otherwise that line is set byte for byte below.
    const std::string url = "http://" + hostPort + RequestAddress(path, "#");

    Transfer transfer;
    transfer.beforeRead = &options.beforeRead;

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (httpProxy) {
        // The proxy gets the whole address, or a tunnel the path alone (curl tunnels when the
        // connect-to list reroutes the host): curl writes the request line from the address,
        // path as it is, bytes the line cannot hold escaped.
        curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_REQUEST_TARGET, EscapeSpaces(path).c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, request by request
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, HttpHeadCallback);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer.head);
    if (options.beforeRead) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    }

    Slist headers = HeaderList(block);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    if (post) {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (withBody) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(postData.size()));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postData.c_str());
        }
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }

    CURLcode result = CURLE_OK;
    for (int redirects = 0;; ++redirects) {
        transfer.body.clear();
        transfer.bodyEnded = false;
        transfer.head = HttpHead();
        result = curl_easy_perform(curl);
        if (result != CURLE_OK) break;
        const long status = transfer.head.status;
        char* location = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
        const bool redirect = location && (status == 301 || status == 302 || status == 303 ||
                                           status == 307 || status == 308);
        if (!redirect) break;
        if (redirects == kMaxRedirects) {
            result = CURLE_TOO_MANY_REDIRECTS;
            break;
        }
        const std::string next = location;
        curl_easy_setopt(curl, CURLOPT_URL, next.c_str());
        curl_easy_setopt(curl, CURLOPT_REQUEST_TARGET, static_cast<char*>(nullptr));
        if (post && status != 307 && status != 308) {
            // As browsers do, the form is not sent on to the new address.
            headers = HeaderList(BuildHeaderBlock(address, extra, false, {}));
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        }
    }

    if (result == CURLE_TOO_MANY_REDIRECTS) {
        transfer.body.clear();
        transfer.head = HttpHead();
    }
    if (options.responseHeaders) *options.responseHeaders = Text(AsText(transfer.head.raw));
    return std::move(transfer.body);
}

}  // namespace flvgrab
