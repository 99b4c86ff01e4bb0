// Bounded splitting of security name lists; see peer_list.h.
#include "varkel_io/security/internal/peer_list.h"

#include <cstring>

// Collects the runs of characters between spaces and commas, so "a, ,b" gives a and b. Null gives
// an empty list; one name too many fails with the earlier names still in it.
bool split_peer_list(const char* text, std::vector<std::string>& names, size_t max_length, size_t max_names) {
    names.clear();
    if (!text) return true;
    if (strnlen(text, max_length + 1) > max_length) return false;
    const char* at = text;
    while (*at) {
        at += strspn(at, " ,");
        size_t length = strcspn(at, " ,");
        if (length == 0) continue;
        if (names.size() == max_names) return false;
        names.emplace_back(at, length);
        at += length;
    }
    return true;
}
