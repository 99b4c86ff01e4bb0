// AttrNameSet: an ordered set of attribute names in which names differing
// only in ASCII case are one element (the first spelling inserted is kept).
// The set is the expression library's, so a set filled here and one filled
// by an expression are the same type with the same order; the utilities
// name it without the namespace, as their interfaces always have.
#ifndef VARKEL_UTILS_STRINGS_ATTR_NAME_SET_H
#define VARKEL_UTILS_STRINGS_ATTR_NAME_SET_H

#include <string>

#include "lodax/attr_name_set.h"

using lodax::AttrNameSet;
using lodax::NoCaseLess;

// True when a does not order before b, ignoring case.
inline bool not_less_nocase(const std::string& a, const std::string& b) { return !NoCaseLess()(a, b); }

#endif
