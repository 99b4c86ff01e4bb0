// See printf_format_scan.h.  The kind of each conversion letter is a table.
#include "varkel_utils/strings/printf_format_scan.h"

#include <cstring>

#include "platform/ascii_text.h"

namespace {
// Moves the caller's cursor to the next '%' and reads flags, width, precision, length modifiers
// and the conversion letter in that fixed order, filling a PrintfFormatSpec on the way. The letter
// is then looked up in a table to get its kind. The cursor is the only state kept between calls,
// so calling again with the same one walks on through the format.
struct KindRow {
    const char* letters;
    int32_t kind;
};
const KindRow kKinds[] = {
    {"diouxXn", PRINTF_KIND_INTEGER},
    {"aAeEfFgG", PRINTF_KIND_FLOAT},
    {"cC", PRINTF_KIND_CHAR},
    {"sS", PRINTF_KIND_STRING},
    {"p", PRINTF_KIND_POINTER},
    {"vV", PRINTF_KIND_V},
    {"rR", PRINTF_KIND_R},
    {"T", PRINTF_KIND_T},
    {"Y", PRINTF_KIND_Y},
};

int32_t kind_of(char c) {
    for (const KindRow& row : kKinds) {
        // The letter must not be NUL: strchr also finds the terminator, so NUL would come out as
        // an integer conversion. The scanner returns before that can happen.
        if (strchr(row.letters, c)) return row.kind;
    }
    return PRINTF_KIND_UNSUPPORTED;
}
}  // namespace

bool is_printf_flag_char(char c) { return c && strchr(" #'+-0", c); }
bool is_printf_length_char(char c) { return c && strchr("Lhjlqtz", c); }

int32_t scan_format_number(const char*& cursor) {
    int64_t value = 0;
    while (ascii_isdigit(static_cast<unsigned char>(*cursor))) {
        value = value * 10 + (*cursor++ - '0');
        // Clamping after each digit keeps the next multiplication by ten well inside 64 bits,
        // however long the run is.
        if (value > INT32_MAX) value = INT32_MAX;
    }
    return static_cast<int32_t>(value);
}

int scan_printf_format(const char*& cursor, PrintfFormatSpec* conv) {
    const char*& p = cursor;
    for (;;) {
        while (*p && *p != '%') ++p;
        // A lone '%' as the last character is unfinished, and the cursor stays on it.
        if (!*p || !p[1] || !conv) return 0;
        *conv = PrintfFormatSpec{};
        ++p;
        for (; is_printf_flag_char(*p); ++p) {
            switch (*p) {
                case ' ': conv->is_blank = 1; break;
                case '#': conv->is_alternate = 1; break;
                case '\'': conv->is_grouped = 1; break;
                case '+': conv->is_signed = 1; break;
                case '-': conv->is_left = 1; break;
                case '0': conv->is_zero_padded = 1; break;
            }
        }
        if (ascii_isdigit(static_cast<unsigned char>(*p))) conv->width = scan_format_number(p);
        if (!*p) return 0;
        conv->precision = -1;
        if (*p == '.') {
            ++p;
            if (!*p) return 0;
            if (ascii_isdigit(static_cast<unsigned char>(*p))) conv->precision = scan_format_number(p);
        }
        for (; is_printf_length_char(*p); ++p) {
            switch (*p) {
                case 'L': conv->is_long_double = 1; break;
                case 'h': conv->is_short = 1; break;
                case 'l':
                    // "ll" arrives as two letters: the first sets is_long, the second adds
                    // is_long_long, and both stay set.
                    if (conv->is_long)
                        conv->is_long_long = 1;
                    else
                        conv->is_long = 1;
                    break;
                case 'q': conv->is_long_long = 1; break;
                default: break;  // j, t, z: accepted, no effect
            }
        }
        if (!*p) return 0;
        conv->conversion = *p++;
        if (conv->conversion == '%') continue;
        conv->kind = kind_of(conv->conversion);
        if (conv->conversion == 'C' || conv->conversion == 'S') conv->is_long = 1;
        return conv->kind != PRINTF_KIND_UNSUPPORTED ? 1 : 0;
    }
}
