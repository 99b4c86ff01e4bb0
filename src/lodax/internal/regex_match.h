// Regular-expression matching for the built-in functions, over the
// platform's engine: option letters, an unanchored match from the start of
// a text, and the substitution of captured groups into a template.
//
// Invariants: a compiled pattern and its match data are freed with the
// object; the pattern and the target are read up to their first NUL byte,
// as C strings.
#ifndef LODAX_REGEX_MATCH_H
#define LODAX_REGEX_MATCH_H

#include <cstdint>
#include <string>

#include "platform/regex_engine.h"

namespace lodax {

// The compile options the lower-case letters i, m, s and x select; every
// other character is ignored.
uint32_t RegexOptionsFromLetters(const std::string& letters);

class RegexMatcher {
public:
    // False when the pattern does not compile.
    bool Compile(const std::string& pattern, uint32_t options);

    enum Outcome { NO_MATCH, MATCHED, FAILED };
    Outcome Match(const std::string& target);

    // After a match: the template with each backslash-digit replaced by that
    // captured group (0 the whole match).  False for a group number not
    // below the count the match reported.
    bool Substitute(const std::string& target, const std::string& templ, std::string& out) const;

private:
    platform::RegexEngine engine_;
    platform::RegexMatchData match_;  // the groups of the last match
};

}  // namespace lodax

#endif
