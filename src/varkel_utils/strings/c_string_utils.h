// Small C-text helpers beside MyString: heap copies, a bounded copy, a
// formatter that appends into a growing malloc'ed buffer, an error-text
// accumulator and an access test with the executable-name fallback.
#ifndef VARKEL_UTILS_STRINGS_C_STRING_UTILS_H
#define VARKEL_UTILS_STRINGS_C_STRING_UTILS_H

#include <cstdarg>
#include <cstdlib>

class MyString;

// Frees a malloc'ed buffer and clears the slot.
template <typename T>
void free_and_clear(T*& slot) {
    if (slot) {
        free(slot);
        slot = nullptr;
    }
}

// A copy from new[] (release with delete[]); null for null.
char* new_string_copy(const char* text);

// `pattern` with `fill` put in for its one %s, in malloc'd storage the
// caller frees; null when memory runs out.
char* fill_name_pattern(const char* pattern, const char* fill);

char* strchr_mutable(char* text, int c);

// Copies at most count characters including the terminator.  Returns the
// text length when it fit, or count when it was cut (the last byte is then
// the terminator); copies nothing and returns 0 for count <= 0.
int copy_string_bounded(char* destination, const char* source, int count);

// Removes white space ("C" classes) at both ends of the first `length`
// bytes of the buffer in place, moving the kept text to its start, and
// returns the kept length.  The caller writes the terminator.
size_t trim_buffer(char* buffer, size_t length);

// Appends formatted text at *position of the malloc'ed *buffer of *size
// bytes, growing it with realloc to exactly what is needed.  Returns the
// number of characters appended, or -1 with errno set (EINVAL, ENOMEM); on
// failure the old buffer stays valid.
int vsprintf_realloc(char** buffer, int* position, int* size, const char* format, va_list args);
int sprintf_realloc(char** buffer, int* position, int* size, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Appends the message to the error text, a line feed first when it is not
// empty; nothing when there is no error text.
void append_error_line(const char* message, MyString* error);

// access(); when that fails with ENOENT for a read test, retries once with
// the executable-name variant of the path.
int access_with_exe_fallback(const char* path, int mode);

#endif
