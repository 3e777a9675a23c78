// Runs a pattern over a text once, then answers for matches and groups by one-based number.
// Text crosses into the engine (RE2) as UTF-8 and comes back as code page 936.
#pragma once

#include "text/Text.h"

#include <cstddef>
#include <memory>

namespace flvgrab {

class RegexObject {
  public:
    RegexObject();
    RegexObject(const RegexObject& other);
    RegexObject& operator=(const RegexObject& other);
    ~RegexObject();

    // True when the engine accepted the pattern (also when nothing matched). "." never matches a
    // line feed; with quoteEscapes every "#引号" of the pattern stands for a double quote.
    bool Execute(const Text& pattern, const Text& subject, bool caseSensitive = false,
                 bool multiline = true, bool global = true, bool quoteEscapes = false);
    // The pattern the engine was last given; empty before the first Execute.
    Text GetPattern() const;
    // The searched text with every match replaced ($1..$99, $&, $`, $', $$ are expanded); empty
    // when the last Execute had no usable pattern.
    Text Replace(const Text& replacement) const;
    int MatchCount() const;
    // Empty for numbers out of range. byteOffset receives the zero-based byte offset of the
    // match in the searched text, or -2 when there is no such match.
    Text MatchText(int n, int* byteOffset = nullptr) const;
    // Empty for a group that took no part (its offset is then the match's) and for numbers out
    // of range (offset -2).
    Text SubmatchText(int n, int k, int* byteOffset = nullptr) const;
    int SubmatchCount() const;

  private:
    struct Results;
    std::shared_ptr<const Results> results_;  // shared by copies, replaced by each Execute
    Text searched_;
    // Last offset translation (UTF-8 position to code page position), so reading the offsets
    // of all matches in order stays linear.
    mutable std::size_t offsetCacheUtf8_ = 0;
    mutable std::size_t offsetCacheAnsi_ = 0;

    int AnsiOffset(std::size_t utf8Offset) const;
    Text Read(int n, int k, int* byteOffset) const;  // k = 0: the whole match
};

}  // namespace flvgrab
