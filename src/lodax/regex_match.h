// Regular-expression matching for the built-in functions, over PCRE2:
// option letters, an unanchored match from the start of a text, and the
// substitution of captured groups into a template.
//
// Invariants: a compiled pattern and its match data are freed with the
// object; the target is read up to its first NUL byte, as a C string.
#ifndef LODAX_REGEX_MATCH_H
#define LODAX_REGEX_MATCH_H

#include <cstdint>
#include <string>

namespace lodax {

// The compile options the lower-case letters i, m, s and x select; every
// other character is ignored.
uint32_t RegexOptionsFromLetters(const std::string& letters);

class RegexMatcher {
 public:
  RegexMatcher() = default;
  ~RegexMatcher();
  RegexMatcher(const RegexMatcher&) = delete;
  RegexMatcher& operator=(const RegexMatcher&) = delete;

  // False when the pattern does not compile.
  bool Compile(const std::string& pattern, uint32_t options);

  enum Outcome { NO_MATCH, MATCHED, FAILED };
  Outcome Match(const std::string& target);

  // After a match: the template with each backslash-digit replaced by that
  // captured group (0 the whole match).  False for a group number not
  // below the count the match reported.
  bool Substitute(const std::string& target, const std::string& templ, std::string& out) const;

 private:
  void* code_ = nullptr;        // pcre2_code_8
  void* match_data_ = nullptr;  // pcre2_match_data_8
  int count_ = 0;               // what the last match returned
};

}  // namespace lodax

#endif
