// Word splitting and universe lookup by name; see word_split.h.
#include "varkel_utils/util/word_split.h"

#include "varkel_utils/util/ascii_text.h"
#include "varkel_utils/util/universe.h"

namespace {

// Cuts a string into words inside the caller's own buffer, and finds a universe's number by binary
// search in a name table, ignoring ASCII case.
bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// The words point into text, so text must outlive them, and the array needs one slot more than
// there are words for the closing null.
void split_words_in_place(int* count, char** words, char* text) {
    int n = 0;
    char* p = text;
    while (p != nullptr && *p) {
        while (is_white(*p)) *p++ = '\0';
        // Trailing white space ends here, so "a b " gives two words.
        if (!*p) break;
        words[n++] = p;
        while (*p && !is_white(*p)) ++p;
    }
    words[n] = nullptr;
    *count = n;
}

int universe_by_name(const char* name, int* topping, int* flag) {
    if (name == nullptr) return 0;
    // Covers rows 0 to 14, which must stay sorted in ascii_stricmp order.
    int lo = 0, hi = 14;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int cmp = ascii_stricmp(name, universe_name_lookup[mid].name);
        if (cmp == 0) {
            const UniverseNameRow& row = universe_name_lookup[mid];
            if (topping) *topping = row.topping;
            if (flag) *flag = (universe_table[row.universe].flags & UNIVERSE_FLAG_OBSOLETE) ? 1 : 0;
            return row.universe;
        }
        if (cmp < 0) hi = mid - 1;
        else lo = mid + 1;
    }
    return 0;
}
