// The exchange with the parsing service: the request address, the answer as it is read, and
// the resolution of one single-video page into its title and segment records.
#pragma once

#include "net/PageFetcher.h"
#include "resolve/RegexObject.h"
#include "settings/Settings.h"
#include "text/Text.h"

#include <functional>
#include <vector>

namespace flvgrab {

// Picture quality: the first item of a quality list ("标清画质", "标清") is Standard, any other
// choice is High.
enum class Quality { Standard, High };

Quality QualityFromSelection(int selectedIndex);  // 0: Standard, anything else: High
const char* QualityDigit(Quality quality);        // "0" or "2"

// "http://" host "/token/" token "/url/" base64(address with "://" as ":##") "/hd/" digit.
// The address is code page 936 text; its bytes are what is encoded.
Text ServiceRequestAddress(const Text& pageAddress, Quality quality,
                           const ServiceSettings& settings);

// One segment of a video as the service reports it; every field is text exactly as the answer
// carries it after the character mapping.
struct SegmentRecord {
    Text address;
    Text fileType;
    Text size;
    Text seconds;
    Text displaySize;  // the second "size" of the run
    Text state = "0";  // "0" not yet handled, "1" being downloaded or done

    bool operator==(const SegmentRecord&) const = default;
};

// With the answer's CDATA delimiters mapped to "<1<CDATA<" and ">>>". Groups 1 to 5: address,
// file type, size, seconds, display size.
const Text& SegmentPattern();

// The title as the one-key window takes it, from the answer before mapping: between "<title> "
// and "</title>", then between "CDATA[" and the first "]". kLeftMarkerMissing when absent.
Text AnswerTitle(const Text& answerText);

// Every "!" to "1", then every "[" to "<", then every "]" to ">".
Text MapAnswerCharacters(const Text& answerText);

// The title as the batch window takes it, from the mapped answer: between the first
// "<1<CDATA<" and the next ">>>", with ASCII and full-width spaces removed.
Text BatchAnswerTitle(const Text& mappedAnswer);

// One record per match of SegmentPattern over the mapped answer, in answer order. The regex
// object is the caller's own (the batch window keeps one); the overload makes a fresh one.
std::vector<SegmentRecord> ReadSegments(const Text& mappedAnswer, RegexObject& regex);
std::vector<SegmentRecord> ReadSegments(const Text& mappedAnswer);

struct Resolution {
    Text title;                          // the window caption; kLeftMarkerMissing when absent
    std::vector<SegmentRecord> records;  // in answer order
    bool answerEmpty = false;            // the service gave nothing (unreachable or empty body)
};

// Steps after the fetch: title from the converted answer, then the mapping, then the records.
Resolution ReadServiceAnswer(const Text& answerText);

struct ResolutionSink {
    std::function<void(const Text& title)> onTitle;             // called once, first
    std::function<void(const SegmentRecord& record)> onRecord;  // then once per segment
};

// Resolves one single-video page: builds the request, fetches it with PageFetcher (blocking),
// converts the UTF-8 answer and reads it. Every call owns its answer text, RegexObject and
// counters, so resolutions may run on several threads at once. The sink form reports the title
// and then each record as soon as it is made, and returns what it reported.
Resolution ResolveSingleVideo(const Text& pageAddress, Quality quality,
                              const ServiceSettings& settings, const ResolutionSink& sink,
                              const FetchOptions& fetchOptions = {});
Resolution ResolveSingleVideo(const Text& pageAddress, Quality quality,
                              const ServiceSettings& settings);

}  // namespace flvgrab
