// PCRE2 behind the regular-expression built-ins.
//
// Invariants: the match runs on the text up to its first NUL, from offset
// 0, with no run-time options; match limits are PCRE2's own defaults, so a
// pattern with catastrophic backtracking ends in a failed match rather than
// a hang.
#include "lodax/regex_match.h"

#include <cstring>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace lodax {

uint32_t RegexOptionsFromLetters(const std::string& letters) {
  uint32_t options = 0;
  for (char c : letters) {
    switch (c) {
      case 'i': options |= PCRE2_CASELESS; break;
      case 'm': options |= PCRE2_MULTILINE; break;
      case 's': options |= PCRE2_DOTALL; break;
      case 'x': options |= PCRE2_EXTENDED; break;
      default: break;
    }
  }
  return options;
}

RegexMatcher::~RegexMatcher() {
  pcre2_match_data_free(static_cast<pcre2_match_data*>(match_data_));
  pcre2_code_free(static_cast<pcre2_code*>(code_));
}

bool RegexMatcher::Compile(const std::string& pattern, uint32_t options) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // The pattern is a C string: it ends at its first NUL.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()),
                                   PCRE2_ZERO_TERMINATED, options, &error, &offset, nullptr);
  if (!code) return false;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  if (!data) {
    pcre2_code_free(code);
    return false;
  }
  code_ = code;
  match_data_ = data;
  return true;
}

RegexMatcher::Outcome RegexMatcher::Match(const std::string& target) {
  if (!code_) return FAILED;
  int rc = pcre2_match(static_cast<pcre2_code*>(code_),
                       reinterpret_cast<PCRE2_SPTR>(target.c_str()), strlen(target.c_str()), 0, 0,
                       static_cast<pcre2_match_data*>(match_data_), nullptr);
  count_ = rc;
  if (rc >= 0) return MATCHED;
  return rc == PCRE2_ERROR_NOMATCH ? NO_MATCH : FAILED;
}

bool RegexMatcher::Substitute(const std::string& target, const std::string& templ,
                              std::string& out) const {
  const PCRE2_SIZE* ovector =
      pcre2_get_ovector_pointer(static_cast<pcre2_match_data*>(match_data_));
  const char* text = target.c_str();
  out.clear();
  for (size_t i = 0; i < templ.size(); ++i) {
    char c = templ[i];
    if (c == '\\' && i + 1 < templ.size() && templ[i + 1] >= '0' && templ[i + 1] <= '9') {
      int group = templ[i + 1] - '0';
      if (group >= count_) return false;
      PCRE2_SIZE start = ovector[2 * group];
      PCRE2_SIZE end = ovector[2 * group + 1];
      if (start != PCRE2_UNSET && end >= start) out.append(text + start, end - start);
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace lodax
