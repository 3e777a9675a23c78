/*
 * Runs a pattern with RE2 over code page 936 text. Execute converts the pattern and subject to
 * UTF-8, collects every match's whole span and group spans into one flat vector, and stores it in
 * a Results object. Copies share that Results, and each Execute swaps in a new one, so an earlier
 * copy keeps the old results. Readers index the spans by one-based match and group, cut the piece
 * from the UTF-8 subject and convert it back. Byte offsets are turned back into code-page
 * positions through a cache that moves forward.
 */
#include "resolve/RegexObject.h"

#include <re2/re2.h>

#include <vector>

namespace flvgrab {

namespace {

// Marks the start of a group that took no part in a match.
constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);
const Text kQuoteEscape = "#\xD2\xFD\xBA\xC5";  // "#引号"

struct Span {
    std::size_t begin = kAbsent;  // byte offset into the UTF-8 subject
    std::size_t length = 0;
};

// Length of the UTF-8 sequence that starts with byte c (1 for anything unexpected).
std::size_t Utf8Length(unsigned char c) {
    // Lead-byte classes. Continuation bytes 0x80 to 0xBF fall through as length 1.
    if (c >= 0xF0) return 4;
    if (c >= 0xE0) return 3;
    if (c >= 0xC0) return 2;
    return 1;
}

}  // namespace

struct RegexObject::Results {
    Text pattern;                 // as handed to the engine, code page 936
    std::unique_ptr<RE2> engine;  // null when the pattern was rejected
    std::string subject;          // UTF-8
    int groups = 0;
    std::vector<Span> spans;  // (groups + 1) per match: the whole match, then each group

    int MatchCount() const {
        // Zero when the pattern was rejected and no engine is kept. Otherwise each match takes
        // groups + 1 spans; for example, 3 groups and 8 spans give 2 matches.
        return groups < 0 || !engine ? 0 : static_cast<int>(spans.size() / (groups + 1));
    }
    const Span* At(int n, int k) const {
        // n is one-based and k = 0 is the whole match. For example, n = 2, k = 1 with 3 groups
        // gives index (2 - 1) * 4 + 1 = 5.
        if (n < 1 || n > MatchCount() || k < 0 || k > groups) return nullptr;
        return &spans[static_cast<std::size_t>(n - 1) * (groups + 1) + k];
    }
    std::string_view Piece(const Span& span) const {
        if (span.begin == kAbsent) return {};
        return std::string_view(subject).substr(span.begin, span.length);
    }
};

RegexObject::RegexObject() = default;
RegexObject::RegexObject(const RegexObject& other) = default;
RegexObject& RegexObject::operator=(const RegexObject& other) = default;
RegexObject::~RegexObject() = default;

bool RegexObject::Execute(const Text& pattern, const Text& subject, bool caseSensitive,
                          bool multiline, bool global, bool quoteEscapes) {
    // Old results and the offset cache are cleared first, so a rejected pattern never leaves stale
    // matches and cached offsets never refer to another subject.
    results_.reset();
    searched_.clear();
    offsetCacheUtf8_ = 0;
    offsetCacheAnsi_ = 0;

    auto results = std::make_shared<Results>();
    // The quote escape is replaced while the pattern is still code page 936, before the UTF-8
    // conversion.
    results->pattern = quoteEscapes ? ReplaceEach(pattern, kQuoteEscape, "\"") : pattern;
    searched_ = subject;

    RE2::Options options;
    options.set_case_sensitive(caseSensitive);
    options.set_log_errors(false);
    options.set_dot_nl(false);
    // Line anchors are the only thing the multiline switch changes.
    const std::string utf8Pattern = (multiline ? "(?m)" : "") + AnsiToUtf8(results->pattern);
    auto engine = std::make_unique<RE2>(utf8Pattern, options);
    // A rejected pattern is still stored without an engine, so GetPattern returns it while
    // MatchCount is 0 and Replace returns empty.
    if (!engine->ok()) {
        results_ = std::move(results);
        return false;
    }

    results->subject = AnsiToUtf8(subject);
    results->groups = engine->NumberOfCapturingGroups();
    const std::string_view text = results->subject;
    std::vector<re2::StringPiece> found(static_cast<std::size_t>(results->groups) + 1);
    std::size_t pos = 0;
    // "<=" lets an empty match at the very end of the text be found.
    while (pos <= text.size()) {
        if (!engine->Match(text, pos, text.size(), RE2::UNANCHORED, found.data(),
                           static_cast<int>(found.size()))) {
            break;
        }
        for (const re2::StringPiece& piece : found) {
            Span span;
            // Null data means the group did not take part, so the span stays kAbsent.
            if (piece.data() != nullptr) {
                span.begin = static_cast<std::size_t>(piece.data() - text.data());
                span.length = piece.size();
            }
            results->spans.push_back(span);
        }
        if (!global) break;
        const std::size_t end =
            static_cast<std::size_t>(found[0].data() - text.data()) + found[0].size();
        // Stepping one whole UTF-8 character keeps pos on a character boundary. For example, "x*"
        // over "ab" gives three empty matches, at 0, 1 and 2, and then stops at the end.
        if (found[0].empty()) {
            // An empty match: go on one character later so the scan always moves.
            if (end >= text.size()) break;
            pos = end + Utf8Length(static_cast<unsigned char>(text[end]));
        } else {
            pos = end;
        }
    }
    // The engine is kept only on success; its presence is what MatchCount and Replace test.
    results->engine = std::move(engine);
    results_ = std::move(results);
    return true;
}

Text RegexObject::GetPattern() const {
    return results_ ? results_->pattern : Text();
}

// Builds the result in UTF-8. For each match, it copies the text since the previous match and then
// the expanded replacement; after the loop, it copies the rest.
Text RegexObject::Replace(const Text& replacement) const {
    if (!results_ || !results_->engine) return {};
    const Results& r = *results_;
    const std::string with = AnsiToUtf8(replacement);
    const std::string_view text = r.subject;
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (int n = 1; n <= r.MatchCount(); ++n) {
        const Span& whole = *r.At(n, 0);
        out.append(text.substr(copied, whole.begin - copied));
        for (std::size_t i = 0; i < with.size(); ++i) {
            const char c = with[i];
            const char next = i + 1 < with.size() ? with[i + 1] : '\0';
            // A "$" with nothing after it is copied as written.
            if (c != '$' || next == '\0') {
                out += c;
                continue;
            }
            if (next == '$') {
                out += '$';
                ++i;
            } else if (next == '&') {
                out.append(r.Piece(whole));
                ++i;
            } else if (next == '`') {
                // "$`" inserts all text before the match and "$'" all text after it, not just text
                // since the previous match.
                out.append(text.substr(0, whole.begin));
                ++i;
            } else if (next == '\'') {
                out.append(text.substr(whole.begin + whole.length));
                ++i;
            } else if (next >= '0' && next <= '9') {
                // Two digits when they name a group, else one digit, else the text as written.
                int group = next - '0';
                std::size_t digits = 1;
                const char third = i + 2 < with.size() ? with[i + 2] : '\0';
                // With 12 groups, "$12" is group 12. With 3 groups, it is group 1 followed by a
                // literal "2". "$0" or "$5" with 3 groups stays as written, because only the "$"
                // is copied here and the digit follows on the next pass.
                if (third >= '0' && third <= '9' && group * 10 + (third - '0') <= r.groups &&
                    group * 10 + (third - '0') >= 1) {
                    group = group * 10 + (third - '0');
                    digits = 2;
                }
                if (group >= 1 && group <= r.groups) {
                    out.append(r.Piece(*r.At(n, group)));
                    i += digits;
                } else {
                    out += c;
                }
            } else {
                out += c;
            }
        }
        // Moves past this match so the next gap starts after it.
        copied = whole.begin + whole.length;
    }
    out.append(text.substr(copied));
    return Utf8ToAnsi(out);
}

int RegexObject::MatchCount() const {
    return results_ ? results_->MatchCount() : 0;
}

// Requires results_ to be set; Read calls it only after finding a span. A smaller offset than the
// cached one restarts from zero. Otherwise only the bytes since the cached offset are converted,
// and their length is added. For example, "中" is 3 UTF-8 bytes and 2 code-page bytes, so offset 3
// gives 2.
int RegexObject::AnsiOffset(std::size_t utf8Offset) const {
    const std::string& subject = results_->subject;
    if (utf8Offset < offsetCacheUtf8_) {
        offsetCacheUtf8_ = 0;
        offsetCacheAnsi_ = 0;
    }
    const std::string_view step =
        std::string_view(subject).substr(offsetCacheUtf8_, utf8Offset - offsetCacheUtf8_);
    offsetCacheAnsi_ += Utf8ToAnsi(step).size();
    offsetCacheUtf8_ = utf8Offset;
    return static_cast<int>(offsetCacheAnsi_);
}

Text RegexObject::MatchText(int n, int* byteOffset) const {
    return Read(n, 0, byteOffset);
}

Text RegexObject::SubmatchText(int n, int k, int* byteOffset) const {
    // k below 1 becomes -1, which At rejects, so SubmatchText(n, 0) is out of range rather than
    // the whole match.
    return Read(n, k < 1 ? -1 : k, byteOffset);
}

Text RegexObject::Read(int n, int k, int* byteOffset) const {
    const Span* span = results_ ? results_->At(n, k) : nullptr;
    if (!span) {
        if (byteOffset) *byteOffset = -2;
        return {};
    }
    if (byteOffset) {
        // A group that took no part reports the start of the whole match.
        const std::size_t at = span->begin != kAbsent ? span->begin : results_->At(n, 0)->begin;
        *byteOffset = AnsiOffset(at);
    }
    return Utf8ToAnsi(results_->Piece(*span));
}

int RegexObject::SubmatchCount() const {
    // The group count is given only when there was at least one match.
    return MatchCount() > 0 ? results_->groups : 0;
}

}  // namespace flvgrab
