// The judgement of an answer to one of the downloader's requests: a pure function of its head,
// what was asked, and the version of the file being fetched.
#pragma once

#include "net/HttpHead.h"
#include "net/RequestHeaders.h"

#include <cstdint>
#include <optional>
#include <string>

namespace flvgrab {

// How an answer to a ranged request stands.
struct AnswerVerdict {
    enum Kind {
        Partial,  // 206 for the asked first byte: write from bodyOffset
        Whole,    // 200 with the whole file: the server ignores ranges
        Changed,  // the file is not the one being fetched any more
        Retry,    // worth asking again (5xx, 408, 429, a range other than the asked one)
        Fail,     // permanent (4xx, an encoded body ...)
    };
    Kind kind = Fail;
    std::int64_t bodyOffset = 0;
    std::string why;
};

// The validators that a file was started with; an answer that names others is another version.
struct Validators {
    std::string etag;
    std::string lastModified;
    bool ifRangeSent = false;
};

// `asked` is the first byte asked for, or kNoRange for the plain request (whose 200 is then the
// file from byte 0); `rangeLast` the last one, for messages.
AnswerVerdict JudgeAnswer(const HttpHead& head, std::int64_t asked, std::int64_t rangeLast,
                          std::int64_t totalLength, const Validators& validators);

// What shows that the answer is for another version of the file than `validators` name (an
// ETag or a Last-Modified other than theirs), in words; nullopt when nothing does.
std::optional<std::string> OtherVersion(const HttpHead& head, const Validators& validators);

// "bytes FIRST-LAST", the way messages name a range.
std::string RangeText(std::int64_t first, std::int64_t last);

}  // namespace flvgrab
