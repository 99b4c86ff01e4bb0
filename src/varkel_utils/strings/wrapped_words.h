// Word-wrapped printing of a text to a stream.
#ifndef VARKEL_UTILS_STRINGS_WRAPPED_WORDS_H
#define VARKEL_UTILS_STRINGS_WRAPPED_WORDS_H

#include <cstdio>

// Prints the blank- and tab-separated words of the text, starting a new line
// before a word that would reach the width, and ends with a line feed.
void print_wrapped_words(const char* text, FILE* stream, int width);

#endif
