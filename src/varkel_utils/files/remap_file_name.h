// The file-name remapping rules of file transfer: «source=target» entries
// separated by ";".  A name equal to a source becomes its target, which is
// remapped again; a name without a matching source has its directory (the
// part before its last backslash) remapped piece by piece.
#ifndef VARKEL_UTILS_FILES_REMAP_FILE_NAME_H
#define VARKEL_UTILS_FILES_REMAP_FILE_NAME_H

class MyString;

// 1 when remapped (out holds the result), 0 when no rule applies (out
// untouched), -1 when a chain went past MAX_REMAP_RECURSIONS (default 128,
// never more than 1024 so a cycle cannot exhaust the stack): out then holds
// "<abort>" wrapped in one «<level: name>» marker per level.  Inside a field
// a backslash directly before "=" or ";" makes it an ordinary character;
// blanks around fields are dropped; tabs and line feeds are ignored.
int remap_file_name(const char* rules, const char* name, MyString& out, int level = 0);

#endif
