// Conveniences for std::string: printf-style formatting (also into a
// MyString), decimal text, comparison with StringRef (a null reference reads
// as ""), trimming, ASCII case conversion, prefix and list tests, line
// reading, joining, hexadecimal text, and the text conversions of
// AttrNameSet.  Nothing here
// depends on the process locale.
#ifndef VARKEL_UTILS_STRINGS_STL_STRING_UTILS_H
#define VARKEL_UTILS_STRINGS_STL_STRING_UTILS_H

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "varkel_utils/strings/attr_name_set.h"
#include "varkel_utils/strings/internal/string_ref.h"

class MyString;

// Replaces the content with the formatted text and returns its length; a
// format error returns the negative count and leaves the string as it was.
int string_vprintf(std::string& out, const char* format, va_list args);
int string_printf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
int string_printf(MyString& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
int string_append_printf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
int string_append_printf(MyString& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);
// Two hexadecimal digits per byte, lower or upper case.
std::string hex_text(const unsigned char* bytes, size_t count, bool upper);

std::string to_decimal_string(int value);
std::string to_decimal_string(long value);
std::string to_decimal_string(long long value);
std::string to_decimal_string(unsigned value);
std::string to_decimal_string(unsigned long value);
std::string to_decimal_string(unsigned long long value);

bool operator==(const std::string& a, const StringRef& b);
bool operator==(const StringRef& a, const std::string& b);
bool operator!=(const std::string& a, const StringRef& b);
bool operator!=(const StringRef& a, const std::string& b);
bool operator<(const std::string& a, const StringRef& b);
bool operator<=(const std::string& a, const StringRef& b);
bool operator>(const std::string& a, const StringRef& b);
bool operator>=(const std::string& a, const StringRef& b);
bool operator<(const StringRef& a, const std::string& b);
bool operator<=(const StringRef& a, const std::string& b);
bool operator>(const StringRef& a, const std::string& b);
bool operator>=(const StringRef& a, const std::string& b);

void trim(std::string& text);
// The text without the white space at its ends.
std::string_view trimmed(std::string_view text);
void lower_case(std::string& text);
void upper_case(std::string& text);
void title_case(std::string& text);
bool remove_trailing_newline(std::string& text);
bool is_blank(const char* text);
// False for an empty prefix.
bool starts_with(const std::string& text, const std::string& prefix);
bool starts_with_nocase(const std::string& text, const std::string& prefix);
const char* base_name_of(const char* path);
size_t base_name_offset(const std::string& path);
// Finds the word as a whole item of a list whose separators are ',' and
// every byte before it (also bytes 0x80 and above); returns the position
// just after the item, or null.
const char* word_in_list_nocase(const char* word, const char* list);

// Reads one line with its line feed, by the rules of MyString::readLine.
bool read_line(std::string& out, FILE* fp, bool append = false);

// Appends the elements, the separator before each one while the output is
// not empty.
void join_strings(const std::vector<std::string>& items, const char* separator, std::string& out);
// Splits the text (delimiters null: ", \t\r\n") into the set; false for a
// null or empty text.
bool add_tokens_to_name_set(AttrNameSet& set, const char* text, const char* delimiters);
// Joins the names in set order; with append, no separator goes between the
// existing text and the first name.  Returns out.c_str().
const char* join_name_set(bool append, const AttrNameSet& set, const char* separator, std::string& out);

#endif
