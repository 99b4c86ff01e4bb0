// Moving a file onto another name, replacing the target: log rotation and its
// clean-up use it.  A move that cannot be done as a rename (another file
// system) falls back to copy-and-remove, as a move that allows copying does.
//
// Invariants: the target is replaced, never written through a symbolic link
// planted at its name; a failed copy leaves the source untouched.
#ifndef VARKEL_UTILS_LOG_ROTATE_FILE_H
#define VARKEL_UTILS_LOG_ROTATE_FILE_H

// 0 on success; -1 (and a D_ALWAYS line) on failure.
int rotate_file(const char* old_filename, const char* new_filename);

// Without retry as rotate_file.  With retry: after a failure, waits 500 ms
// and moves again (0); when that fails, copies over the target and answers
// -2 when the copy succeeded (the source stays), else the error number.
int rotate_file_dowhat(const char* old_filename, const char* new_filename, bool retry);

// Copies a file over the target; 0, or an error number.
int copy_file_replacing(const char* from, const char* to);

#endif
