// Files written under a temporary name beside their final one and renamed
// into place once whole.  The temporary name says who writes it:
// "<prefix>.<writer>.<n>", the writer being this boot, this process's pid
// namespace, its pid and its start tick ("<boot>-<namespace>-<pid>-<tick>").
// A later run can so tell a file whose writer is gone (killed mid-file)
// from one still being written, and remove it.
//
// A file counts as stale only when its writer was on this boot and in this
// pid namespace and no process with its pid and start tick runs (a zombie
// still runs).  A name from another boot, another namespace (a container, a
// directory shared with another host) or of another form is never judged,
// so a live process's file is never taken for stale.
#pragma once

#include <string>

namespace platform {

// This process's writer text ("<boot>-<namespace>-<pid>-<tick>"); empty when
// /proc does not tell, and then the files it makes are never judged stale.
std::string partial_file_writer();

// Creates a fresh partial file in the directory `dir_fd`: write-only, mode
// 0600, exclusively, no link followed, close-on-exec.  The descriptor, with
// its name in `name`; -1 with errno set.
int create_partial_file(int dir_fd, const std::string& prefix, std::string& name);

// Whether `name` is a partial file with `prefix` whose writer is gone.
bool partial_file_is_stale(const std::string& name, const std::string& prefix);

// Removes from the directory `dir_fd` the regular files that
// partial_file_is_stale names (nothing else, and never through a link); the
// number removed.
int remove_stale_partial_files(int dir_fd, const std::string& prefix);

}  // namespace platform
