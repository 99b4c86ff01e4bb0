// The current directory and the path of the running executable.
#ifndef VARKEL_UTILS_FILES_CURRENT_DIR_H
#define VARKEL_UTILS_FILES_CURRENT_DIR_H

class MyString;

// The current directory into `out`; false (out untouched) when it cannot be
// read.  Gives up past a 20 MB name, which only a broken system reports.
bool varkel_getcwd(MyString& out);

// Malloc'd full path of the executable; null (logged) when unreadable.
char* getExecPath();

#endif
