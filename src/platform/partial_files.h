// Files written under a temporary name beside their final one and renamed
// into place once whole: "<prefix>.<32 hex digits><suffix>", the 128
// bits random, so no other account can foresee a name and make it first; a name
// found taken is given up for a fresh one.
//
// Liveness: the writer holds an exclusive flock(2) on its file from before
// its first byte until the file is renamed into place, removed, or the
// writer ends (the lock goes with the writer's last descriptor of it).  A
// later run takes a file for stale only when it can take that lock itself,
// so a live writer's file is never removed however little the sweeper can
// see of other processes (a /proc that hides them, another pid or time
// namespace, another host on a shared directory).  A file that cannot be
// opened to try the lock, or of another form, is never judged; on a file
// system without locks the files stay unlocked and are never judged.
//
// Invariants: create_partial_file returns only a descriptor whose lock is
// held and whose name still names it, so a sweep that removed a file just
// before its writer locked it costs the writer a fresh name, never the
// file; a sweep removes a file only while it holds its lock and only when
// the name still names the file it locked.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Creates a fresh partial file "<prefix>.<random><suffix>" in the directory
// `dir_fd`: write-only, mode 0600, exclusively, no link followed,
// close-on-exec, its lock held through the returned descriptor (keep it
// open while the file is written and until it is in place).  The
// descriptor, with its name in `name`; -1 with errno set (EEXIST when every
// name tried was taken).
int create_partial_file(int dir_fd, const std::string& prefix, std::string& name,
                        const std::string& suffix = std::string());

// Creates exactly `name` in `dir_fd` as create_partial_file does (lock
// held); -1 with errno (EEXIST when the name is taken).
int create_locked_file(int dir_fd, const std::string& name);

// Whether `name` has the form create_partial_file gives with `prefix` and
// one of `suffixes`.
bool is_partial_name(const std::string& name, const std::string& prefix,
                     const std::vector<std::string>& suffixes = {std::string()});

// Whether the partial file `name` in `dir_fd` is a regular file whose
// writer is gone (its lock can be taken).
bool partial_file_is_stale(int dir_fd, const std::string& name, const std::string& prefix,
                           const std::vector<std::string>& suffixes = {std::string()});

// Whether another descriptor holds the lock of the regular file `name` in
// `dir_fd` (a partial file some writer is writing right now).
bool partial_file_is_held(int dir_fd, const std::string& name);

// Removes from the directory `dir_fd` the regular files that
// partial_file_is_stale names (nothing else, and never through a link); the
// number removed.
int remove_stale_partial_files(int dir_fd, const std::string& prefix,
                               const std::vector<std::string>& suffixes = {std::string()});

}  // namespace platform
