// Splitting a text into words in place, and the universe of a universe
// name.
#ifndef VARKEL_UTILS_TABLES_WORD_SPLIT_H
#define VARKEL_UTILS_TABLES_WORD_SPLIT_H

// Each white-space byte becomes a terminator; words receives a pointer to
// each word, then a null entry, and must hold count + 1 entries.
void split_words_in_place(int* count, char** words, char* text);

// The universe number of a name (0 for null or unknown, outputs untouched);
// on a match the topping and whether the universe is of the flagged kind
// (PIPE, LINDA) are stored where asked.
int universe_by_name(const char* name, int* topping, int* flag);

#endif
