// The history file finder: for a configuration key naming a daemon's
// history file, the rotated siblings ("<name>.<ISO 8601 time>") oldest
// first, then the current file.  The daemon framework's history request
// sends the files in this order.
//
// Invariants: a result is one malloc'd block (a null-terminated pointer
// array followed by its texts) that the caller frees with
// freeHistoryFileList.  The remembered history path is process-wide and
// replaced by each listing; one thread lists at a time.
#ifndef VARKEL_UTILS_EVENTLOG_HISTORYFILEFINDER_H
#define VARKEL_UTILS_EVENTLOG_HISTORYFILEFINDER_H

#include <cstdint>

// Null when the key is not set (count then untouched); a directory that
// cannot be read gives an empty list.
char** listHistoryFiles(const char* param_name, int* count);
void freeHistoryFileList(char** list);

// Whether the path names a rotated file of the remembered history path;
// rotation_time (optional) receives its local time, or -1.
bool isRotatedHistoryFile(const char* path, int64_t* rotation_time);
// qsort order of two entries (char* const*) by rotation time.
int compareHistoryFileTimes(const void* a, const void* b);

// Forgets the remembered history path (tests; orderly teardown).
void reset_history_file_finder();

// The daemon framework's names: the key the history request names.
inline char** find_history_files(const char* param_name, int* count) { return listHistoryFiles(param_name, count); }
inline void free_history_file_list(char** list) { freeHistoryFileList(list); }

#endif
