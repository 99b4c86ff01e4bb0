// Pieces of path names: the last component, the extension, the directory,
// the absolute test, and splitting at the last backslash.
//
// A separator is "/" or a backslash, except for the backslash-only
// operations whose names say so: names from jobs and peers may use either.
// Results that point into the argument share its lifetime; results named
// "_dup" are malloc'd and freed by the caller.
#ifndef VARKEL_UTILS_FILES_PATH_NAMES_H
#define VARKEL_UTILS_FILES_PATH_NAMES_H

#include <cstddef>
#include <string>

class MyString;

bool is_path_separator(char c);

// Past the last separator; the whole path without one; "" for null.
const char* path_basename(const char* path);

// The last "." after the first character, else the terminating NUL; null for
// null.  The whole text is searched, directories included.
const char* path_extension_ptr(const char* name);

// Malloc'd directory part: before the last separator, keeping a separator
// that is the first character; "." without a separator or for null.
char* path_dirname_dup(const char* path);

// A leading separator, or a second character ":" followed by a separator.
bool path_is_absolute(const char* path);

void to_backslashes(char* text);
void to_backslashes(MyString& text);

// Splits at the last backslash: true with both parts; without a backslash
// the file is the whole path, the directory "." and the answer false.  The
// buffer form also answers false, with both buffers "", when a part does not
// fit its buffer (sizes include the NUL).  The std::string form appends the
// directory and assigns the file; the MyString form assigns both.
bool split_path_at_backslash(const char* path, char* directory, size_t directory_size, char* file, size_t file_size);
bool split_path_at_backslash(const char* path, std::string& directory, std::string& file);
bool split_path_at_backslash(const char* path, MyString& directory, MyString& file);

#endif
