/*
 * Classifies a response head against the request that was made, with checks in a fixed order. An
 * encoded body fails first, then the plain request is handled, then 206 with its Content-Range,
 * then 200, then 416. Whatever is left becomes Retry or Fail by TransientStatus. Length and
 * validator mismatches are tested before the range position, so a changed file reports Changed
 * rather than a retry.
 */
#include "net/AnswerJudgement.h"

#include <string_view>

namespace flvgrab {

std::string RangeText(std::int64_t first, std::int64_t last) {
    return "bytes " + std::to_string(first) + "-" + std::to_string(last);
}

std::optional<std::string> OtherVersion(const HttpHead& head, const Validators& validators) {
    if (!validators.etag.empty() && !head.etag.empty() && head.etag != validators.etag)
        return "its ETag is now " + head.etag + " instead of " + validators.etag;
    if (!validators.lastModified.empty() && !head.lastModified.empty() &&
        head.lastModified != validators.lastModified)
        return "it was modified on " + head.lastModified;
    return std::nullopt;
}

AnswerVerdict JudgeAnswer(const HttpHead& head, std::int64_t asked, std::int64_t rangeLast,
                          std::int64_t totalLength, const Validators& validators) {
    AnswerVerdict verdict;
    // Both helpers fill and return the one verdict, so each early return carries kind and why
    // together.
    auto changed = [&](std::string what) {
        verdict.kind = AnswerVerdict::Changed;
        verdict.why = "the file changed on the server: " + what;
        return verdict;
    };
    auto otherLength = [&](std::int64_t now) {
        return changed("its length is now " + std::to_string(now) + " instead of " +
                       std::to_string(totalLength));
    };
    const std::string asking = asked == kNoRange ? "the whole file" : RangeText(asked, rangeLast);

    // Checked before any status branch; the verdict keeps its default kind, Fail.
    if ((head.status == 200 || head.status == 206) && BodyEncoded(head)) {
        // The request offers gzip and deflate; bytes compressed on the way are not the file.
        verdict.why = "the server sent the file encoded (" + head.contentEncoding + ")";
        return verdict;
    }
    if (asked == kNoRange) {
        // The plain request: the whole file from byte 0 is what it asks for.
        if (head.status == 200) {
            if (head.contentLength && *head.contentLength != totalLength)
                return otherLength(*head.contentLength);
            if (auto other = OtherVersion(head, validators)) return changed(*other);
            // A plain 200 gets Partial at offset 0, the same kind as a 206 at the asked byte, not
            // Whole.
            verdict.kind = AnswerVerdict::Partial;
            verdict.bodyOffset = 0;
            return verdict;
        }
        // Any other status on the plain request falls through to the general checks below, where
        // it can no longer be 200.
        if (head.status == 206) {
            verdict.kind = AnswerVerdict::Retry;
            verdict.why = "the server answered a request without a range with a part";
            return verdict;
        }
    }
    if (head.status == 206) {
        const auto range = ParseContentRange(head.contentRange);
        // The length check needs a parsed range with a total; a range that does not parse still
        // reaches the validator check before it becomes a Retry.
        if (range && range->total && *range->total != totalLength)
            return otherLength(*range->total);
        if (auto other = OtherVersion(head, validators)) return changed(*other);
        // Asking from byte 1000 and getting a range that starts at 0 gives Retry, not Partial.
        if (!range || range->first != asked) {
            verdict.kind = AnswerVerdict::Retry;
            verdict.why =
                "the server answered " + asking + " with the range \"" + head.contentRange + "\"";
            return verdict;
        }
        verdict.kind = AnswerVerdict::Partial;
        verdict.bodyOffset = range->first;
        return verdict;
    }
    if (head.status == 200) {
        if (head.contentLength && *head.contentLength != totalLength)
            return otherLength(*head.contentLength);
        if (auto other = OtherVersion(head, validators)) return changed(*other);
        // A whole-file answer to If-Range means "changed" unless it names the very validator
        // that was sent; a server that ignores ranges names it (or sent none to begin with).
        if (validators.ifRangeSent && head.etag.empty() && head.lastModified.empty())
            return changed("it answered the range with the whole file and no validator");
        verdict.kind = AnswerVerdict::Whole;
        verdict.bodyOffset = 0;
        return verdict;
    }
    if (head.status == 416) {
        // "bytes */TOTAL": a file that shrank below the asked range.
        const std::size_t slash = head.contentRange.find('/');
        const auto total =
            slash == std::string::npos
                ? std::nullopt
                : ParseByteCount(std::string_view(head.contentRange).substr(slash + 1));
        // Only a total different from the expected length is Changed; a matching or missing total
        // falls through to the status message.
        if (total && *total != totalLength) return otherLength(*total);
    }
    verdict.why = "the server answered " + std::to_string(head.status) + " to " + asking;
    // A 416 with a matching total ends here as well, as Retry or Fail by what TransientStatus says
    // of it.
    const bool transient = TransientStatus(head.status);
    verdict.kind = transient ? AnswerVerdict::Retry : AnswerVerdict::Fail;
    return verdict;
}

}  // namespace flvgrab
