// Throughput of the resolution steps on large pages and answers. Peak memory is reported as
// the process's maximum resident size; run one benchmark per process to read it per case.
#include "resolve/Analyze.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

namespace flvgrab {
namespace {

double PeakResidentMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::string ChannelPageUtf8(int links) {
    std::string page = "<html><h3>最新发布</h3>\n";
    for (int i = 0; i < links; ++i) {
        page += "<li><a title=\"第" + std::to_string(i) +
                "集 视频标题\" target=\"video\"  href=\"" + "http://v.youku.com/v_show/id_X" +
                std::to_string(i) + ".html\"></a></li>\n";
    }
    return page + "</html>";
}

std::string AnswerUtf8(std::size_t bytes) {
    std::string answer = "<title> <![CDATA[标题]]></title>";
    for (int n = 0; answer.size() < bytes; ++n) {
        const std::string k = std::to_string(n);
        answer += "<file><furl><![CDATA[http://f.test/f/" + k +
                  ".flv?key=abc!]]></furl><ftype>flv</ftype><size>" + k +
                  "</size><seconds>7</seconds><size>" + k + "K</size><time>00:07</time></file>";
    }
    return answer;
}

// From the fetched UTF-8 body to the rows, as Analyze does for a channel page.
void BM_ChannelPageToRows(benchmark::State& state) {
    const std::string body = ChannelPageUtf8(static_cast<int>(state.range(0)));
    std::size_t rows = 0;
    for (auto _ : state) {
        const Text text = Utf8ToAnsi(body);
        benchmark::DoNotOptimize(ClassifyPage(text));
        rows = ListChannelPage(text).size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
    state.counters["page_MB"] = static_cast<double>(body.size()) / (1024 * 1024);
    state.counters["peak_RSS_MB"] = PeakResidentMegabytes();
}
BENCHMARK(BM_ChannelPageToRows)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// From the service's UTF-8 answer (one line) to the title and records.
void BM_AnswerToRecords(benchmark::State& state) {
    const std::string body = AnswerUtf8(static_cast<std::size_t>(state.range(0)) << 20);
    std::size_t records = 0;
    for (auto _ : state) records = ReadServiceAnswer(Utf8ToAnsi(body)).records.size();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * records));
    state.counters["answer_MB"] = static_cast<double>(body.size()) / (1024 * 1024);
    state.counters["peak_RSS_MB"] = PeakResidentMegabytes();
}
BENCHMARK(BM_AnswerToRecords)->Arg(1)->Arg(5)->Arg(10)->Unit(benchmark::kMillisecond);

// A page of the given size in MB with no marker and no link: classified, then searched by the
// show pattern in vain (the worst case for a failed fetch of a huge page).
void BM_LargePageWithoutLinks(benchmark::State& state) {
    std::string line;
    for (int i = 0; i < 200; ++i) line += "<li><a href=\"http://v.youku.com/v_show/id_";
    line += "中文页面\n";
    std::string body;
    while (body.size() < (static_cast<std::size_t>(state.range(0)) << 20)) body += line;
    for (auto _ : state) {
        const Text text = Utf8ToAnsi(body);
        benchmark::DoNotOptimize(ClassifyPage(text));
        benchmark::DoNotOptimize(ListShowPage(text).size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
    state.counters["page_MB"] = static_cast<double>(body.size()) / (1024 * 1024);
    state.counters["peak_RSS_MB"] = PeakResidentMegabytes();
}
BENCHMARK(BM_LargePageWithoutLinks)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace flvgrab
