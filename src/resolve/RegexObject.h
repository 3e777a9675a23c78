// Runs a pattern over a text once, then answers for matches and groups by one-based number.
// Text crosses into the engine (RE2) as UTF-8 and comes back as code page 936.
#pragma once

#include "resolve/Text.h"

#include <memory>

namespace flvgrab {

class RegexObject {
public:
    RegexObject();
    RegexObject(const RegexObject& other);
    RegexObject& operator=(const RegexObject& other);
    ~RegexObject();

    // True when the engine accepted the pattern (also when nothing matched).
    bool Execute(const Text& pattern, const Text& subject, bool caseSensitive = false,
                 bool multiline = true, bool global = true, bool quoteEscapes = false);
    Text GetPattern() const;
    Text Replace(const Text& replacement) const;
    int MatchCount() const;
    Text MatchText(int n, int* byteOffset = nullptr) const;
    Text SubmatchText(int n, int k, int* byteOffset = nullptr) const;
    int SubmatchCount() const;

private:
    struct Results;
    std::shared_ptr<const Results> results_;  // shared by copies, replaced by each Execute
    Text searched_;
};

}  // namespace flvgrab
