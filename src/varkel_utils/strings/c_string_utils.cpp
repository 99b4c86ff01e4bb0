// See c_string_utils.h.
#include "varkel_utils/strings/c_string_utils.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <unistd.h>

#include "platform/ascii_text.h"
#include "varkel_utils/strings/filename_tools.h"
#include "varkel_utils/strings/mystring.h"

// Copies, trims and formats C text, and tests file access with a second try under another name.
// Storage differs: fill_name_pattern and the growing formatter use malloc or realloc,
// new_string_copy uses new[], so each result needs its matching release. sprintf_realloc only
// forwards to vsprintf_realloc, which keeps buffer, position and size in step so that successive
// calls append.
char* fill_name_pattern(const char* pattern, const char* fill) {
    size_t size = std::strlen(pattern) + std::strlen(fill) + 1;
    char* text = static_cast<char*>(std::malloc(size));
    if (text) std::snprintf(text, size, pattern, fill);
    return text;
}

char* new_string_copy(const char* text) {
    if (!text) return nullptr;
    size_t n = strlen(text);
    char* copy = new (std::nothrow) char[n + 1];
    if (copy) memcpy(copy, text, n + 1);
    return copy;
}

char* strchr_mutable(char* text, int c) { return strchr(text, c); }

int copy_string_bounded(char* destination, const char* source, int count) {
    if (count <= 0) return 0;
    for (int i = 0; i < count; ++i) {
        destination[i] = source[i];
        if (source[i] == '\0') return i;
    }
    // Reached only when the first count bytes hold no terminator. With count 4, "abcd" becomes
    // "abc" and returns 4, while "abc" fits and returns 3.
    destination[count - 1] = '\0';
    return count;
}

size_t trim_buffer(char* buffer, size_t length) {
    size_t end = length;
    while (end > 0 && ascii_isspace(static_cast<unsigned char>(buffer[end - 1]))) --end;
    size_t start = 0;
    while (start < end && ascii_isspace(static_cast<unsigned char>(buffer[start]))) ++start;
    // The old and new places of the kept text can overlap, which memmove allows and memcpy does
    // not.
    if (start > 0) memmove(buffer, buffer + start, end - start);
    return end - start;
}

int vsprintf_realloc(char** buffer, int* position, int* size, const char* format, va_list args) {
    if (!buffer || !position || !size || !format) {
        errno = EINVAL;
        return -1;
    }
    errno = 0;
    // Measuring uses up an argument list, so it runs on a copy and args stays usable for the real
    // print.
    va_list measure_args;
    va_copy(measure_args, args);
    int m = vsnprintf(nullptr, 0, format, measure_args);
    va_end(measure_args);
    if (m >= 0) {
        long long needed = static_cast<long long>(*position) + m;
        if (*position < 0 || needed >= INT_MAX) {
            errno = ENOMEM;
            return -1;
        }
        // The terminator needs one byte beyond needed: position 5 plus 3 characters gives 8, so a
        // size of 8 still grows to 9.
        if (needed >= *size || !*buffer) {
            char* grown = static_cast<char*>(realloc(*buffer, static_cast<size_t>(needed) + 1));
            if (!grown) {
                errno = ENOMEM;
                return -1;
            }
            *buffer = grown;
            *size = static_cast<int>(needed) + 1;
        }
        int printed = vsnprintf(*buffer + *position, static_cast<size_t>(*size - *position), format, args);
        if (printed == m) {
            *position += m;
            return m;
        }
    }
    if (errno == 0) errno = EINVAL;
    return -1;
}

int sprintf_realloc(char** buffer, int* position, int* size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = vsprintf_realloc(buffer, position, size, format, args);
    va_end(args);
    return result;
}

void append_error_line(const char* message, MyString* error) {
    if (!error) return;
    if (!error->empty()) *error += '\n';
    *error += message;
}

int access_with_exe_fallback(const char* path, int mode) {
    int result = access(path, mode);
    // Bit 4 is the read test; without it the first result stands, as it does when the path has no
    // differing variant.
    if (result != 0 && errno == ENOENT && (mode & 4) && path && *path) {
        char* variant = exe_variant_of_path(path);
        if (variant) {
            result = access(variant, mode);
            free(variant);
        }
    }
    return result;
}
