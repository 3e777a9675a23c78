// flvgrab-cli analyze: fetch a page, tell its kind, and list its videos or resolve its segments.
#include "AnalysisOutput.h"
#include "Commands.h"
#include "net/CurlSetup.h"
#include "net/PageFetcher.h"
#include "net/Proxy.h"
#include "resolve/Analyze.h"
#include "text/TerminalSafe.h"

#include <iostream>
#include <memory>

namespace flvgrab::cli {

namespace {

// Exit code for a paid page, beside kExitOk, kExitUsage and kExitFailed; the help footer lists it
// as 3.
constexpr int kExitPaid = 3;

// Filled by the option parser before the command runs; quality is sd unless --quality says
// otherwise.
struct AnalyzeOptions {
    std::string quality = "sd";
    bool json = false;
    std::string url;
};

// "host:port" of an address as the fetcher splits it.
std::string HostAndPort(const Text& address) {
    const int port = UrlPort(address);
    // A port of 0 or less from UrlPort counts as none given, so 80 is used. An address on port
    // 8080 gives host:8080; one with no port gives host:80.
    return AnsiToUtf8(UrlHost(address)) + ":" + std::to_string(port > 0 ? port : 80);
}

// The fetcher hides why a body is empty; an empty body from a host that accepts connections
// is an answer, one from a host that does not is a failure worth naming.
bool CanConnect(const Text& address) {
    CURL* handle = curl_easy_init();
    if (!handle) return false;
    ConfigureCurlHandle(handle, HandleOptions{});
    const std::string url = "http://" + HostAndPort(address) + "/";
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // CONNECT_ONLY makes curl stop once the connection is made, sending no request, so CURLE_OK
    // means the host accepts connections.
    curl_easy_setopt(handle, CURLOPT_CONNECT_ONLY, 1L);
    const CURLcode result = curl_easy_perform(handle);
    curl_easy_cleanup(handle);
    return result == CURLE_OK;
}

// Names what failed with its host and port, adds ProxyNote's text, and returns the failure code.
int Unreachable(const std::string& what, const Text& address) {
    std::cerr << "flvgrab-cli analyze: cannot reach " << what << " "
              << TerminalSafe(HostAndPort(address)) << ProxyNote() << "\n";
    return kExitFailed;
}

int RunAnalyze(const AnalyzeOptions& options, const CliContext& context) {
    // Checked here because an empty argument still counts as given for required().
    if (options.url.empty()) {
        std::cerr << "flvgrab-cli analyze: the URL is empty\n";
        return kExitUsage;
    }
    const ServiceSettings settings =
        WithOverrides(LoadServiceSettings(), context.serviceHost, context.serviceToken);
    // Any value other than hd means standard; the option's check lets only sd or hd through.
    const Quality quality = options.quality == "hd" ? Quality::High : Quality::Standard;
    const Text address = Utf8ToAnsi(options.url);

    const FetchedPage page = FetchAndClassify(address);
    // An empty page is not enough to fail. The host is reported unreachable only when a
    // connect-only probe to it also fails; otherwise the empty page goes on to classification.
    if (page.pageText.empty() && !CanConnect(address)) return Unreachable("the page host", address);

    // A paid page stops before the parsing service is asked. The message goes to stderr, and with
    // --json a kind-only object with a null title still goes to stdout.
    if (page.kind == PageKind::Paid) {
        std::cerr << AnsiToUtf8(PaidVideoMessage()) << "\n";
        if (options.json) {
            std::cout << AnalysisJson({{"kind", PageKindName(PageKind::Paid)}, {"title", nullptr}})
                      << "\n";
        }
        return kExitPaid;
    }

    const Analysis analysis = RunPageWork(page, address, quality, settings);
    if (analysis.kind == PageKind::SingleVideo) {
        const Resolution& resolution = analysis.resolution;
        // When the service's answer was empty, a probe of the request's own host tells an
        // unreachable service from an empty answer.
        if (resolution.answerEmpty) {
            const Text request = ServiceRequestAddress(address, quality, settings);
            if (!CanConnect(request)) return Unreachable("the parsing service", request);
        }
        // Printed even with no segment, so JSON callers still get the title and an empty array
        // before the failure code.
        PrintResolution(resolution, options.json);
        if (resolution.records.empty()) {
            std::cerr << "flvgrab-cli analyze: the parsing service gave no segment\n";
            return kExitFailed;
        }
        return kExitOk;
    }
    PrintListing(analysis, options.json);
    // An empty listing is likewise printed first and then fails.
    if (analysis.videos.empty()) {
        std::cerr << "flvgrab-cli analyze: no video was listed\n";
        return kExitFailed;
    }
    return kExitOk;
}

Command MakeAnalyzeCommand(CLI::App& app, CliContext& context) {
    // Shared so the options outlive this function: the parser writes into them, and the run lambda
    // reads them later.
    auto options = std::make_shared<AnalyzeOptions>();
    CLI::App* sub = app.add_subcommand(
        "analyze", "List the videos of a channel or show page, or the segments of a video");
    // IsMember rejects anything but sd or hd at parse time. Its description is emptied so the help
    // shows only type_name's sd|hd.
    sub->add_option("--quality", options->quality, "Picture quality asked of the parsing service")
        ->check(CLI::IsMember({"sd", "hd"}).description(""))
        ->type_name("sd|hd")
        ->capture_default_str();
    sub->add_flag("--json", options->json,
                  "Print one JSON object: kind, title (null for listings), and videos or segments");
    sub->add_option("URL", options->url, "Address of the video, channel or show page")->required();
    sub->footer(
        "Fetches the page and tells its kind. A channel or show page gives one line per video,\n"
        "title<TAB>page address. A video page is resolved through the parsing service: a line\n"
        "title<TAB>TITLE, then per segment address<TAB>type<TAB>size<TAB>seconds<TAB>display "
        "size.\n"
        "\n"
        "Examples:\n"
        "  flvgrab-cli analyze http://v.youku.com/v_show/id_XNzM0MTI2NDM2.html\n"
        "  flvgrab-cli analyze --quality hd --json "
        "http://v.youku.com/v_show/id_XNzM0MTI2NDM2.html\n"
        "  flvgrab-cli analyze http://i.youku.com/u/UMjA0NzE2NjY4\n"
        "  flvgrab-cli --connect-to ::127.0.0.1:8080 analyze URL     (against sitesim)\n"
        "\n"
        "Exit codes: 0 done, 1 usage, 2 nothing found or a host unreachable, 3 a paid video.");
    // fallthrough passes options this subcommand does not know on to the parent app, such as a
    // global option written after analyze.
    sub->fallthrough();
    // The context is captured by reference, so it must outlive the returned command.
    return Command{sub, [options, &context] { return RunAnalyze(*options, context); }};
}

// Registers the command during static initialization, before main runs.
const bool registered = RegisterCommand(&MakeAnalyzeCommand);

}  // namespace

}  // namespace flvgrab::cli
