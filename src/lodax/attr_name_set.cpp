// ASCII case-insensitive comparison behind AttrNameSet and the record's map.
// Bytes are compared as unsigned after folding A-Z to a-z, never through the
// process locale.
#include "lodax/attr_name_set.h"

namespace lodax {

static inline unsigned char FoldAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

int CompareNoCase(const char* a, const char* b) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* q = reinterpret_cast<const unsigned char*>(b);
  for (;; ++p, ++q) {
    int d = FoldAscii(*p) - FoldAscii(*q);
    if (d != 0 || *p == 0) return d;
  }
}

int CompareNoCase(const std::string& a, const std::string& b) {
  return CompareNoCase(a.c_str(), b.c_str());
}

}  // namespace lodax
