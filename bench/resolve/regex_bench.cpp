// RegexObject with the segment pattern over hostile and large service answers, against
// std::regex on the same inputs; and the text helpers of the resolution path.
#include "resolve/RegexObject.h"
#include "text/Text.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <regex>
#include <string>

namespace {

using flvgrab::RegexObject;
using flvgrab::Text;

const Text kSegmentPattern =
    "<furl><1<CDATA<(.*?)>>></furl><ftype>(.*?)</ftype><size>(.*?)</size><seconds>(.*?)"
    "</seconds><size>(.*?)</size><time>";

constexpr std::size_t kMegabyte = 1 << 20;

// (a) A mapped service answer of about `bytes` bytes holding `runs` segment runs, one per line,
// each padded with other elements to an even share of the size.
Text ServiceAnswer(std::size_t bytes, int runs) {
    Text answer =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<title> <1<CDATA<\xD6\xD0\xCE\xC4>>>"
        "</title>\n";
    const std::size_t share = bytes / static_cast<std::size_t>(runs);
    for (int i = 0; i < runs; ++i) {
        Text run = "<furl><1<CDATA<http://f.example/seg/" + std::to_string(i) +
                   "/0123456789abcdef.flv?k=\xD6\xD0>>></furl><ftype>flv</ftype><size>" +
                   std::to_string(1000 + i) + "</size><seconds>" + std::to_string(i % 400) +
                   "</seconds><size>1.5M</size><time>" + std::to_string(i) + "</time>";
        if (run.size() + 1 < share) {
            run += "<note>" + std::string(share - run.size() - 15, 'n') + "</note>";
        }
        answer += run + "\n";
    }
    return answer;
}

// (b) One line of `bytes` bytes holding `openings` segment openings that never close.
Text UnclosedOpenings(std::size_t bytes, int openings) {
    const Text opening = "<furl><1<CDATA<";
    const std::size_t share = bytes / static_cast<std::size_t>(openings);
    Text line;
    line.reserve(bytes);
    for (int i = 0; i < openings; ++i) {
        line += opening;
        line.append(share - opening.size(), 'x');
    }
    return line;
}

// Arg(n): an input of n megabytes with 1,000 runs (a) or 10,000 openings (b) per megabyte, so
// Arg(10) is the full case: 10,000 runs, or 100,000 openings on one line.
std::size_t Bytes(const benchmark::State& state) {
    return static_cast<std::size_t>(state.range(0)) * kMegabyte;
}

void BM_RegexObject_SegmentRuns(benchmark::State& state) {
    const std::size_t bytes = Bytes(state);
    const int runs = static_cast<int>(bytes / kMegabyte * 1000);
    const Text answer = ServiceAnswer(bytes, runs);
    RegexObject re;
    for (auto _ : state) {
        re.Execute(kSegmentPattern, answer);
        if (re.MatchCount() != runs) state.SkipWithError("wrong match count");
        benchmark::DoNotOptimize(re.SubmatchText(runs, 5));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
    state.SetComplexityN(static_cast<int64_t>(answer.size()));
}
BENCHMARK(BM_RegexObject_SegmentRuns)
    ->Arg(1)
    ->Arg(2)
    ->Arg(5)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_RegexObject_UnclosedOpenings(benchmark::State& state) {
    const std::size_t bytes = Bytes(state);
    const int openings = static_cast<int>(bytes / kMegabyte * 10000);
    const Text line = UnclosedOpenings(bytes, openings);
    RegexObject re;
    for (auto _ : state) {
        re.Execute(kSegmentPattern, line);
        if (re.MatchCount() != 0) state.SkipWithError("unexpected match");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
    state.SetComplexityN(static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_RegexObject_UnclosedOpenings)
    ->Arg(1)
    ->Arg(2)
    ->Arg(5)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// std::regex, the standard library's backtracking engine, on the same inputs. Its lazy group
// runs to the end of the line from every opening, so (b) grows with the square of the line and
// is only measured on short lines: from about 64 KB on, its recursion overflows an 8 MB stack.
int CountStdRegex(const std::string& text) {
    static const std::regex pattern(kSegmentPattern, std::regex::ECMAScript | std::regex::icase);
    int count = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
        ++count;
    }
    return count;
}

void BM_StdRegex_SegmentRuns(benchmark::State& state) {
    const std::size_t bytes = Bytes(state);
    const int runs = static_cast<int>(bytes / kMegabyte * 1000);
    const Text answer = ServiceAnswer(bytes, runs);
    for (auto _ : state) {
        if (CountStdRegex(answer) != runs) state.SkipWithError("wrong match count");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size()));
    state.SetComplexityN(static_cast<int64_t>(answer.size()));
}
BENCHMARK(BM_StdRegex_SegmentRuns)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(1);

// Arg: the length of the line in kilobytes, one opening per 100 bytes as in (b).
void BM_StdRegex_UnclosedOpenings(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0)) * 1024;
    const Text line = UnclosedOpenings(bytes, static_cast<int>(bytes / 105));
    for (auto _ : state) {
        if (CountStdRegex(line) != 0) state.SkipWithError("unexpected match");
    }
    state.SetComplexityN(static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_StdRegex_UnclosedOpenings)
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Complexity(benchmark::oNSquared);

// The rest of the resolution path over a 10 MB answer: conversion and the character mapping.
void BM_Utf8ToAnsi(benchmark::State& state) {
    std::string utf8;
    while (utf8.size() < Bytes(state)) utf8 += "<size>1.5M</size>中文标题 ";
    for (auto _ : state) benchmark::DoNotOptimize(flvgrab::Utf8ToAnsi(utf8));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * utf8.size()));
}
BENCHMARK(BM_Utf8ToAnsi)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_ReplaceEach_Mapping(benchmark::State& state) {
    Text answer = ServiceAnswer(Bytes(state), 10000);
    for (auto _ : state) {
        Text mapped = flvgrab::ReplaceEach(answer, "!", "1");
        mapped = flvgrab::ReplaceEach(mapped, "[", "<");
        benchmark::DoNotOptimize(flvgrab::ReplaceEach(mapped, "]", ">"));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * answer.size() * 3));
}
BENCHMARK(BM_ReplaceEach_Mapping)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
