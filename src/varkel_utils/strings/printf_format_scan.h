// A scanner of printf conversion specifications, used to check the format
// argument that configuration macros pass to the formatter.  It reads one
// conversion at a time, skipping literal "%%", and reports whether it is one
// the formatter supports.
#ifndef VARKEL_UTILS_STRINGS_PRINTF_FORMAT_SCAN_H
#define VARKEL_UTILS_STRINGS_PRINTF_FORMAT_SCAN_H

#include <cstdint>

// Conversion kinds.
enum PrintfKind : int32_t {
    PRINTF_KIND_UNSUPPORTED = 0,
    PRINTF_KIND_INTEGER = 1,  // d i o u x X n
    PRINTF_KIND_FLOAT = 2,    // a A e E f F g G
    PRINTF_KIND_CHAR = 3,     // c C
    PRINTF_KIND_STRING = 4,   // s S
    PRINTF_KIND_POINTER = 5,  // p
    PRINTF_KIND_V = 6,        // v V
    PRINTF_KIND_R = 7,        // r R
    PRINTF_KIND_T = 8,        // T
    PRINTF_KIND_Y = 9,        // Y
};

struct PrintfFormatSpec {
    char conversion;
    int32_t kind;
    int32_t width;      // 0 when absent
    int32_t precision;  // -1 when absent
    int32_t is_short;
    int32_t is_long;
    int32_t is_long_long;
    int32_t is_long_double;
    int32_t is_alternate;
    int32_t is_zero_padded;
    int32_t is_left;
    int32_t is_blank;
    int32_t is_signed;
    int32_t is_grouped;
};

// Reads the next conversion at the cursor, which it advances.  1 when a
// supported conversion was read into conv; 0 at the end of the text, for an
// unfinished or unsupported conversion, or without a conv.
int scan_printf_format(const char*& cursor, PrintfFormatSpec* conv);

bool is_printf_flag_char(char c);
bool is_printf_length_char(char c);
// Reads a run of digits (the value saturates at the 32-bit limit).
int32_t scan_format_number(const char*& cursor);

#endif
