// AttrNameSet: an ordered set of attribute names in which names differing
// only in ASCII case are one element (the first spelling inserted is kept).
#ifndef VARKEL_UTILS_STRINGS_ATTR_NAME_SET_H
#define VARKEL_UTILS_STRINGS_ATTR_NAME_SET_H

#include <set>
#include <string>

#include "platform/ascii_text.h"

// Orders texts as ascii_stricmp does.
inline bool less_nocase(const std::string& a, const std::string& b) {
    return ascii_stricmp(a.c_str(), b.c_str()) < 0;
}
inline bool not_less_nocase(const std::string& a, const std::string& b) {
    return !less_nocase(a, b);
}

struct NoCaseLess {
    bool operator()(const std::string& a, const std::string& b) const { return less_nocase(a, b); }
};

using AttrNameSet = std::set<std::string, NoCaseLess>;

#endif
