// Case-insensitive ordered set of attribute names.
//
// Attribute names compare equal when they differ only in ASCII letter case;
// the set keeps the spelling of the first name inserted.  The comparison is
// the platform's locale-free one, so the order is the same on every machine
// and in every layer.  The expression language owns this header because it
// depends on nothing else of ours but the platform; the utilities reuse it
// rather than defining their own.
#ifndef LODAX_ATTR_NAME_SET_H
#define LODAX_ATTR_NAME_SET_H

#include <set>
#include <string>

#include "platform/ascii_text.h"

namespace lodax {

// Compares two texts ignoring ASCII case: <0, 0 or >0.
inline int CompareNoCase(const char* a, const char* b) { return ascii_stricmp(a, b); }
inline int CompareNoCase(const std::string& a, const std::string& b) { return ascii_stricmp(a.c_str(), b.c_str()); }

using NoCaseLess = AsciiNoCaseLess;

using AttrNameSet = std::set<std::string, NoCaseLess>;

}  // namespace lodax

#endif
