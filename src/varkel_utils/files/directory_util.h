// Path joining, directory creation with missing parents, lock-file
// touching and clean-up, temporary names and the temporary directory.
//
// Local paths use "/"; "\" is also taken as a separator where a path is
// cut or trimmed, since names from jobs and peers may carry it.  Results
// marked "new" are malloc'd (char*) or new[]'d (dirscat) and freed by the
// caller.
#ifndef VARKEL_UTILS_FILES_DIRECTORY_UTIL_H
#define VARKEL_UTILS_FILES_DIRECTORY_UTIL_H

#include "varkel_utils/identity/uids.h"

class MyString;

// dir + one separator + name, separators at the seam dropped.
const char* join_path(const char* dir, const char* name, MyString& out);
// join_path ending in exactly one separator.
const char* join_dir_path(const char* dir, const char* name, MyString& out);
// New (delete[]): dirpath + separator + subdir + separator.
char* dirscat(const char* dirpath, const char* subdir);

// Creates the directory and every missing parent; an existing path (of any
// kind) is success.  Racing creators of the same path all succeed.
bool create_directory_path_here(const char* path, int mode);
bool create_directory_path(const char* path, int mode, priv_state priv);
bool create_parent_directories(const char* path, int mode, priv_state priv);

// New temporary file or directory name under the temporary directory,
// created (mode 0600 for a file); null after 9 failed attempts.
char* create_temp_file(bool create_as_subdirectory = false);

// The temporary directory (new): TMP_DIR, TEMP_DIR, the host's (TMPDIR,
// else /tmp), SPOOL, "/".
char* GetTempPath();

namespace directory_util {
// Opens (creating) path read-write, making missing directories on the way;
// the descriptor, or -1.
int rec_touch_file(const char* path, int mode);
// Removes the file (position -1) and then up to levels directories above
// it; 0 when done, -1 on a failure.
int rec_clean_up(const char* path, int levels, int position = -1);
}  // namespace directory_util

#endif
