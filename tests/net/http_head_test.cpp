// The one parser of response heads, and the judgement of a ranged answer built on it.
#include "net/Address.h"
#include "net/AnswerJudgement.h"
#include "net/HttpHead.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace flvgrab {
namespace {

// Passes each line to the head in order, one call per line, as a client reading a response line by
// line would.
HttpHead Feed(const std::vector<std::string>& lines) {
    HttpHead head;
    for (const std::string& line : lines) head.Line(line);
    return head;
}

// Three responses arrive in a row, and only the last one survives. The 302's Location and ETag and
// the 100's empty head are dropped once a later status line starts. Field names match in any case,
// and the value is trimmed, so "  1048576 " is read as 1048576.
TEST(HttpHead, FieldsOfTheLastResponseOnly) {
    const HttpHead head = Feed({
        "HTTP/1.1 302 Found\r\n",
        "Location: /b\r\n",
        "ETag: \"old\"\r\n",
        "Content-Length: 5\r\n",
        "\r\n",
        "HTTP/1.1 100 Continue\r\n",
        "\r\n",
        "HTTP/1.1 206 Partial Content\r\n",
        "content-length:  1048576 \r\n",
        "CONTENT-RANGE: bytes 0-1048575/2500000\r\n",
        "Content-Encoding: identity\r\n",
        "ETag: \"v2\"\r\n",
        "Last-Modified: Tue, 13 May 2014 16:53:20 GMT\r\n",
        "Accept-Ranges: bytes\r\n",
        "X-Other: ignored\r\n",
        "\r\n",
    });
    EXPECT_EQ(head.status, 206);
    ASSERT_TRUE(head.contentLength);
    EXPECT_EQ(*head.contentLength, 1048576);
    EXPECT_EQ(head.contentRange, "bytes 0-1048575/2500000");
    EXPECT_EQ(head.contentEncoding, "identity");
    EXPECT_EQ(head.etag, "\"v2\"");
    EXPECT_EQ(head.lastModified, "Tue, 13 May 2014 16:53:20 GMT");
    EXPECT_EQ(head.acceptRanges, "bytes");
    // raw keeps the last response's lines exactly as received, with their original case, inner
    // spaces and unparsed fields such as X-Other, but without the closing blank line.
    EXPECT_EQ(head.raw,
              "HTTP/1.1 206 Partial Content\r\ncontent-length:  1048576 \r\n"
              "CONTENT-RANGE: bytes 0-1048575/2500000\r\nContent-Encoding: identity\r\n"
              "ETag: \"v2\"\r\nLast-Modified: Tue, 13 May 2014 16:53:20 GMT\r\n"
              "Accept-Ranges: bytes\r\nX-Other: ignored\r\n");
}

TEST(HttpHead, BadLengthsAreAbsent) {
    // The field counts as absent unless it is a plain non-negative decimal that fits in 64 bits.
    // The 20-digit value is larger than 9223372036854775807, which has 19 digits.
    for (const char* value : {"-5", "12a", "", "99999999999999999999", "0x10"}) {
        const HttpHead head =
            Feed({"HTTP/1.1 200 OK\r\n", std::string("Content-Length: ") + value + "\r\n"});
        EXPECT_FALSE(head.contentLength) << value;
    }
}

// first must not exceed last, and last must be below the total. The unit may be in any case and
// have spaces before it. "*" is accepted only as the total, and "*" in place of the range is
// rejected.
TEST(ContentRangeParse, Cases) {
    struct Case {
        const char* text;
        bool ok;
        std::int64_t first, last, total;  // total -1: "*"
    } cases[] = {
        {"bytes 0-9/10", true, 0, 9, 10},
        {"  Bytes 5-5/*", true, 5, 5, -1},
        {"bytes 2097152-2499999/2500000", true, 2097152, 2499999, 2500000},
        {"bytes 9-0/10", false, 0, 0, 0},   // last before first
        {"bytes 0-10/10", false, 0, 0, 0},  // past the total
        {"bytes */10", false, 0, 0, 0},     // only in a 416
        {"items 0-9/10", false, 0, 0, 0},
        {"bytes 0-9", false, 0, 0, 0},
        {"bytes -1-9/10", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const auto range = ParseContentRange(c.text);
        ASSERT_EQ(range.has_value(), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(range->first, c.first) << c.text;
        EXPECT_EQ(range->last, c.last) << c.text;
        // A missing total becomes -1, matching how the table marks "*".
        EXPECT_EQ(range->total.value_or(-1), c.total) << c.text;
    }
}

// A strong ETag wins. A weak one, marked by the W/ prefix, falls back to the Last-Modified date,
// and with neither the value is empty.
TEST(IfRange, StrongETagElseLastModified) {
    EXPECT_EQ(IfRangeValue("\"abc\"", "Tue, 13 May 2014 16:53:20 GMT"), "\"abc\"");
    EXPECT_EQ(IfRangeValue("W/\"abc\"", "Tue, 13 May 2014 16:53:20 GMT"),
              "Tue, 13 May 2014 16:53:20 GMT");
    EXPECT_EQ(IfRangeValue("W/\"abc\"", ""), "");
    EXPECT_EQ(IfRangeValue("", ""), "");
}

// Space, tab, DEL and bytes above 0x7F are percent-encoded. An existing "%41" and the query
// characters '?', '&' and '=' are left as they are.
TEST(RequestAddressEncoding, BytesOutsidePrintableAsciiArePercentEncoded) {
    EXPECT_EQ(RequestAddress("http://h/a b/\xE4\xB8\xAD.flv?x=1&y=%41"),
              "http://h/a%20b/%E4%B8%AD.flv?x=1&y=%41");
    EXPECT_EQ(RequestAddress("http://h/\t\x7F"), "http://h/%09%7F");
}

// asked is the byte offset the request started from. bodyOffset is where the answer's body is
// expected to belong in the file, and it is checked only for Partial and Whole verdicts.
struct Judged {
    const char* name;
    std::vector<std::string> lines;
    std::int64_t asked;
    Validators validators;
    AnswerVerdict::Kind kind;
    std::int64_t bodyOffset;
};

class JudgeAnswerTest : public ::testing::TestWithParam<Judged> {};

TEST_P(JudgeAnswerTest, Verdict) {
    const Judged& c = GetParam();
    std::vector<std::string> lines = c.lines;
    // Both size arguments are 2500000. A Content-Range total such as 2500001, or a Content-Length
    // such as 7 on a 200, therefore counts as a changed file.
    const AnswerVerdict verdict = JudgeAnswer(Feed(lines), c.asked, 2500000, 2500000, c.validators);
    EXPECT_EQ(verdict.kind, c.kind) << verdict.why;
    if (c.kind == AnswerVerdict::Partial || c.kind == AnswerVerdict::Whole) {
        EXPECT_EQ(verdict.bodyOffset, c.bodyOffset);
    }
    // A Changed verdict must carry this phrase in its explanation.
    if (c.kind == AnswerVerdict::Changed) {
        EXPECT_NE(verdict.why.find("the file changed on the server"), std::string::npos);
    }
}

// kTagged carries a strong ETag and a Last-Modified date, and kNone carries no validator.
const Validators kTagged{"\"v1\"", "Tue, 13 May 2014 16:53:20 GMT", true};
const Validators kNone{};

// For example, when 1048576 was asked, a 206 starting at 1048576 is Partial at that offset, while
// a 206 starting at 0 means Retry. A 200 with the same ETag is Whole at offset 0. A 416 whose
// total of 1000 lies below the asked 2097152 means Changed, but one whose total of 2500000 still
// covers it means Fail. Each test takes its name from the case's name field.
INSTANTIATE_TEST_SUITE_P(
    Answers, JudgeAnswerTest,
    ::testing::Values(
        Judged{"PartialForTheAskedByte",
               {"HTTP/1.1 206 P\r\n", "Content-Range: bytes 1048576-2499999/2500000\r\n",
                "ETag: \"v1\"\r\n"},
               1048576,
               kTagged,
               AnswerVerdict::Partial,
               1048576},
        Judged{"PartialForAnotherByte",
               {"HTTP/1.1 206 P\r\n", "Content-Range: bytes 0-2499999/2500000\r\n"},
               1048576,
               kNone,
               AnswerVerdict::Retry,
               0},
        Judged{"PartialWithoutContentRange",
               {"HTTP/1.1 206 P\r\n"},
               0,
               kNone,
               AnswerVerdict::Retry,
               0},
        Judged{"PartialOfAnotherLength",
               {"HTTP/1.1 206 P\r\n", "Content-Range: bytes 0-9/2500001\r\n"},
               0,
               kNone,
               AnswerVerdict::Changed,
               0},
        Judged{"PartialOfAnotherETag",
               {"HTTP/1.1 206 P\r\n", "Content-Range: bytes 0-9/2500000\r\n", "ETag: \"v2\"\r\n"},
               0,
               kTagged,
               AnswerVerdict::Changed,
               0},
        Judged{"PartialModifiedLater",
               {"HTTP/1.1 206 P\r\n", "Content-Range: bytes 0-9/2500000\r\n",
                "Last-Modified: Wed, 14 May 2014 16:53:20 GMT\r\n"},
               0,
               kTagged,
               AnswerVerdict::Changed,
               0},
        Judged{"WholeWithTheSameValidator",
               {"HTTP/1.1 200 OK\r\n", "Content-Length: 2500000\r\n", "ETag: \"v1\"\r\n"},
               1048576,
               kTagged,
               AnswerVerdict::Whole,
               0},
        Judged{"WholeToIfRangeWithAnotherETag",
               {"HTTP/1.1 200 OK\r\n", "Content-Length: 2500000\r\n", "ETag: \"v2\"\r\n"},
               1048576,
               kTagged,
               AnswerVerdict::Changed,
               0},
        Judged{"WholeToIfRangeWithoutValidator",
               {"HTTP/1.1 200 OK\r\n", "Content-Length: 2500000\r\n"},
               1048576,
               kTagged,
               AnswerVerdict::Changed,
               0},
        Judged{"WholeFromAServerWithoutValidators",
               {"HTTP/1.1 200 OK\r\n", "Content-Length: 2500000\r\n"},
               1048576,
               kNone,
               AnswerVerdict::Whole,
               0},
        Judged{"WholeOfAnotherLength",
               {"HTTP/1.1 200 OK\r\n", "Content-Length: 7\r\n"},
               0,
               kNone,
               AnswerVerdict::Changed,
               0},
        Judged{"EncodedBody",
               {"HTTP/1.1 206 P\r\n", "Content-Range: bytes 0-9/2500000\r\n",
                "Content-Encoding: gzip\r\n"},
               0,
               kNone,
               AnswerVerdict::Fail,
               0},
        Judged{"NotFound", {"HTTP/1.1 404 Not Found\r\n"}, 0, kNone, AnswerVerdict::Fail, 0},
        Judged{"Unavailable", {"HTTP/1.1 503 Busy\r\n"}, 0, kNone, AnswerVerdict::Retry, 0},
        Judged{"TooMany", {"HTTP/1.1 429 Slow Down\r\n"}, 0, kNone, AnswerVerdict::Retry, 0},
        Judged{"ShrunkBelowTheRange",
               {"HTTP/1.1 416 Range Not Satisfiable\r\n", "Content-Range: bytes */1000\r\n"},
               2097152,
               kNone,
               AnswerVerdict::Changed,
               0},
        Judged{"RangeNotSatisfiableOtherwise",
               {"HTTP/1.1 416 Range Not Satisfiable\r\n", "Content-Range: bytes */2500000\r\n"},
               2097152,
               kNone,
               AnswerVerdict::Fail,
               0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace flvgrab
