// The regular-expression built-ins' view of the platform's engine.
//
// Invariants: the match runs on the text up to its first NUL, from offset
// 0, with no run-time options; the engine's match limits make a pattern
// with catastrophic backtracking a failed match rather than a hang.
#include "lodax/internal/regex_match.h"

#include <cstring>

#include "platform/ascii_text.h"

namespace lodax {

uint32_t RegexOptionsFromLetters(const std::string& letters) {
    uint32_t options = 0;
    for (char c : letters) {
        switch (c) {
            case 'i': options |= platform::kRegexCaseless; break;
            case 'm': options |= platform::kRegexMultiline; break;
            case 's': options |= platform::kRegexDotAll; break;
            case 'x': options |= platform::kRegexExtended; break;
            default: break;
        }
    }
    return options;
}

bool RegexMatcher::Compile(const std::string& pattern, uint32_t options) {
    // The pattern is a C string: it ends at its first NUL.
    return engine_.compile(pattern.c_str(), std::strlen(pattern.c_str()), options);
}

RegexMatcher::Outcome RegexMatcher::Match(const std::string& target) {
    switch (engine_.match(target.c_str(), std::strlen(target.c_str()), 0, match_)) {
        case platform::RegexEngine::kMatched: return MATCHED;
        case platform::RegexEngine::kNoMatch: return NO_MATCH;
        default: return FAILED;
    }
}

bool RegexMatcher::Substitute(const std::string& target, const std::string& templ, std::string& out) const {
    const char* text = target.c_str();
    out.clear();
    for (size_t i = 0; i < templ.size(); ++i) {
        char c = templ[i];
        if (c == '\\' && i + 1 < templ.size() && ascii_isdigit(templ[i + 1])) {
            int group = templ[i + 1] - '0';
            if (group >= match_.groups()) return false;
            size_t start = 0, end = 0;
            if (match_.group(group, &start, &end) && end >= start) out.append(text + start, end - start);
            ++i;
        } else {
            out.push_back(c);
        }
    }
    return true;
}

}  // namespace lodax
