// Case-insensitive ordered set of attribute names.
//
// Attribute names compare equal when they differ only in ASCII letter case;
// the set keeps the spelling of the first name inserted.  The comparison is
// locale-free so the order is the same on every machine.  The expression
// language owns this header because it depends on nothing else of ours; the
// utilities reuse it rather than defining their own.
#ifndef LODAX_ATTR_NAME_SET_H
#define LODAX_ATTR_NAME_SET_H

#include <set>
#include <string>

namespace lodax {

// Compares two texts ignoring ASCII case, like _stricmp: <0, 0 or >0.
int CompareNoCase(const char* a, const char* b);
int CompareNoCase(const std::string& a, const std::string& b);

struct NoCaseLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return CompareNoCase(a, b) < 0;
  }
};

using AttrNameSet = std::set<std::string, NoCaseLess>;

}  // namespace lodax

#endif
