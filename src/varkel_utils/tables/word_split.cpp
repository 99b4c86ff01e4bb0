// Word splitting and universe lookup by name; see word_split.h.
#include "varkel_utils/tables/word_split.h"

#include "platform/ascii_text.h"
#include "varkel_utils/tables/universe.h"

// Cuts the caller's text into words without copying, so the pointers stay good only as long as
// that buffer; the lookup below reports a universe's number, topping and flag in one call.
void split_words_in_place(int* count, char** words, char* text) {
    int n = 0;
    char* p = text;
    while (p != nullptr && *p) {
        while (ascii_isspace(*p)) *p++ = '\0';
        // Trailing blanks end here, so they add no empty word.
        if (!*p) break;
        words[n++] = p;
        while (*p && !ascii_isspace(*p)) ++p;
    }
    words[n] = nullptr;
    *count = n;
}

int universe_by_name(const char* name, int* topping, int* flag) {
    const UniverseNameRow* row = find_universe_name_row(name);
    if (!row) return 0;
    if (topping) *topping = row->topping;
    if (flag) *flag = (universe_table[row->universe].flags & UNIVERSE_FLAG_OBSOLETE) ? 1 : 0;
    return row->universe;
}
