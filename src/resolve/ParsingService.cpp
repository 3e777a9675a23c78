/*
 * Talks to the parsing service. It builds the request address, fetches and converts the answer,
 * takes the title from the raw answer and reads the segment records after the bracket mapping.
 * ReadAnswer serves both ReadServiceAnswer and ResolveSingleVideo. It reports the title first and
 * then each record to the sink as it is stored. The batch-window helpers, BatchAnswerTitle and
 * ReadSegments, work on text that is already mapped. The title from AnswerTitle is taken before
 * the mapping because the mapping turns its brackets into angle brackets.
 */
#include "resolve/ParsingService.h"

#include "net/PageFetcher.h"

namespace flvgrab {

Quality QualityFromSelection(int selectedIndex) {
    // Any index other than 0, including a negative one, gives High.
    return selectedIndex == 0 ? Quality::Standard : Quality::High;
}

const char* QualityDigit(Quality quality) {
    return quality == Quality::Standard ? "0" : "2";
}

Text ServiceRequestAddress(const Text& pageAddress, Quality quality,
                           const ServiceSettings& settings) {
    const Text encoded = Base64Encode(ReplaceEach(pageAddress, "://", ":##"));
    // Host and token are stored as UTF-8 and converted here so the whole address is one encoding.
    return "http://" + Utf8ToAnsi(settings.host) + "/token/" + Utf8ToAnsi(settings.token) +
           "/url/" + encoded + "/hd/" + QualityDigit(quality);
}

const Text& SegmentPattern() {
    // This matches the answer after MapAnswerCharacters. For example, "<![CDATA[x]]>" becomes
    // "<1<CDATA<x>>>", and group 1 captures x. Groups 3 and 5 come from the two <size> elements,
    // in answer order.
    static const Text pattern =
        "<furl><1<CDATA<(.*?)>>></furl><ftype>(.*?)</ftype><size>(.*?)</size>"
        "<seconds>(.*?)</seconds><size>(.*?)</size><time>";
    return pattern;
}

Text AnswerTitle(const Text& answerText) {
    // The inner step keeps the space after "<title>". The outer step stops at the first "]", so a
    // title containing "]" is cut there.
    return TextBetween(TextBetween(answerText, "<title> ", "</title>"), "CDATA[", "]");
}

Text MapAnswerCharacters(const Text& answerText) {
    return ReplaceEach(ReplaceEach(ReplaceEach(answerText, "!", "1"), "[", "<"), "]", ">");
}

Text BatchAnswerTitle(const Text& mappedAnswer) {
    const Text between = TextBetween(mappedAnswer, "<1<CDATA<", ">>>");
    Text title;
    title.reserve(between.size());
    // Walks the text as a double-byte code page. A byte of 0x80 or more that has a follower starts
    // a two-byte character, which is kept whole unless it is 0xA1 0xA1. Other bytes are kept
    // unless they are an ASCII space. For example, "A B" gives "AB". A lone lead byte at the very
    // end is kept as a single byte.
    for (std::size_t i = 0; i < between.size();) {
        const unsigned char byte = static_cast<unsigned char>(between[i]);
        if (byte >= 0x80 && i + 1 < between.size()) {
            const bool fullWidthSpace =
                byte == 0xA1 && static_cast<unsigned char>(between[i + 1]) == 0xA1;
            if (!fullWidthSpace) title.append(between, i, 2);
            i += 2;
        } else {
            if (byte != ' ') title.push_back(between[i]);
            ++i;
        }
    }
    return title;
}

namespace {

// One record per match of the last Execute of SegmentPattern, in answer order.
template <typename OnRecord>
void ForEachSegment(const RegexObject& regex, OnRecord&& onRecord) {
    const int count = regex.MatchCount();
    for (int i = 1; i <= count; ++i) {
        onRecord(SegmentRecord{regex.SubmatchText(i, 1), regex.SubmatchText(i, 2),
                               regex.SubmatchText(i, 3), regex.SubmatchText(i, 4),
                               regex.SubmatchText(i, 5)});
    }
}

Resolution ReadAnswer(const Text& answerText, const ResolutionSink& sink) {
    Resolution resolution;
    // Tested on the converted text, so an unreachable service and an empty body look the same.
    resolution.answerEmpty = answerText.empty();
    resolution.title = AnswerTitle(answerText);
    // The title is reported before any record.
    if (sink.onTitle) sink.onTitle(resolution.title);
    RegexObject regex;
    {
        // The regex object keeps its own copy; the mapped text goes as soon as it has run.
        const Text mapped = MapAnswerCharacters(answerText);
        regex.Execute(SegmentPattern(), mapped);
    }
    // The sink sees each record before it is moved into the result.
    ForEachSegment(regex, [&](SegmentRecord&& record) {
        if (sink.onRecord) sink.onRecord(record);
        resolution.records.push_back(std::move(record));
    });
    return resolution;
}

}  // namespace

std::vector<SegmentRecord> ReadSegments(const Text& mappedAnswer, RegexObject& regex) {
    std::vector<SegmentRecord> records;
    // The caller's regex keeps this answer's results after the call returns.
    regex.Execute(SegmentPattern(), mappedAnswer);
    ForEachSegment(regex,
                   [&records](SegmentRecord&& record) { records.push_back(std::move(record)); });
    return records;
}

std::vector<SegmentRecord> ReadSegments(const Text& mappedAnswer) {
    RegexObject regex;
    return ReadSegments(mappedAnswer, regex);
}

Resolution ReadServiceAnswer(const Text& answerText) {
    // The empty sink means no callbacks are made.
    return ReadAnswer(answerText, {});
}

Resolution ResolveSingleVideo(const Text& pageAddress, Quality quality,
                              const ServiceSettings& settings, const ResolutionSink& sink,
                              const FetchOptions& fetchOptions) {
    Text body = PageFetcher(ServiceRequestAddress(pageAddress, quality, settings), fetchOptions);
    const Text answer = Utf8ToAnsi(body);
    // The raw body is released once converted, so only the converted answer stays alive while it
    // is read.
    body = Text();
    return ReadAnswer(answer, sink);
}

Resolution ResolveSingleVideo(const Text& pageAddress, Quality quality,
                              const ServiceSettings& settings) {
    return ResolveSingleVideo(pageAddress, quality, settings, {});
}

}  // namespace flvgrab
