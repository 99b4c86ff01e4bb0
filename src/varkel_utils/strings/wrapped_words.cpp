// See wrapped_words.h.  A word wider than the line is printed on a line of
// its own rather than cut.
#include "varkel_utils/strings/wrapped_words.h"

#include <cstring>
#include <string>

void print_wrapped_words(const char* text, FILE* stream, int width) {
    if (!stream) return;
    std::string copy = text ? text : "";
    int column = 0;
    size_t pos = 0;
    for (;;) {
        pos = copy.find_first_not_of(" \t", pos);
        if (pos == std::string::npos) break;
        size_t end = copy.find_first_of(" \t", pos);
        std::string word = copy.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // On the last word this is npos; the loop ends below before the value is used as a search
        // start.
        pos = end;
        int n = static_cast<int>(word.size());
        // The comparison is strict: at width 10 and column 5 a 4-letter word stays on the line,
        // and a 5-letter word starts a new one.
        if (n < width - column) {
            fprintf(stream, "%s", word.c_str());
            column += n;
        } else {
            fprintf(stream, "\n%s", word.c_str());
            column = n;
        }
        // A word at least as wide as the line leaves column at or past width, so the line is
        // closed here.
        if (column < width) {
            fputc(' ', stream);
            ++column;
        } else {
            fputc('\n', stream);
            column = 0;
        }
        if (end == std::string::npos) break;
    }
    fputc('\n', stream);
}
