// A transfer list as one comma-joined text for comparisons in tests;
// "(none)" when there is no list at all.
#ifndef TESTS_VARKEL_UTILS_TRANSFER_LIST_TEXT_H
#define TESTS_VARKEL_UTILS_TRANSFER_LIST_TEXT_H

#include <cstdlib>
#include <string>

#include "varkel_utils/strings/string_list.h"

inline std::string list_text(const StringList* list) {
    if (!list) return "(none)";
    char* joined = list->print_to_string(",");
    const std::string out = joined ? joined : "";
    std::free(joined);
    return out;
}

#endif
