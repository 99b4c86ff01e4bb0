// Spooled job files: where a job's spooled sandbox, a cluster's spooled
// executable and a late-materialized cluster's item and digest files live
// under the spool directory, and how those directories are made and removed.
//
// Layout (c the cluster, p the proc, n the sub-process, always 0 here):
//   <spool>/<c mod 10000>/<p mod 10000>/cluster<c>.proc<p>.subproc<n>
//   <spool>/<c mod 10000>/cluster<c>.ickpt.subproc<n>
//   <spool>/<c mod 10000>/varkel_submit.<c>.items   (and .digest)
// A job's spool directory has a ".tmp" companion made with it and a ".swap"
// one made on request.
//
// Invariants:
// - A job's spool directory is SPOOL, or ALTERNATE_JOB_SPOOL evaluated in the
//   job record when that gives an absolute path without a ".." component.
// - Created directories get the JOB_SPOOL_PERMISSIONS mode (parents 0755);
//   ownership goes to the job's owner only when the process can switch ids.
// - Removal never follows a symbolic link: a link inside a spool tree is
//   removed as itself and its target is left alone.  A spool directory is
//   opened once (O_NOFOLLOW|O_DIRECTORY) and everything below it is removed
//   through directory descriptors (unlinkat at every level), so a name
//   swapped for a link while removal runs redirects nothing.
// - Heap texts returned here are malloc'd and freed by the caller.
#ifndef VARKEL_UTILS_TRANSFER_SPOOLED_JOB_FILES_H
#define VARKEL_UTILS_TRANSFER_SPOOLED_JOB_FILES_H

#include <string>

#include "varkel_utils/identity/uids.h"

class MyString;
namespace compat_lodax {
class Lodax;
}

// The job's spool path under directory (null or "" for no levels); proc -1
// gives the cluster's spooled executable.
char* spool_file_path(const char* directory, int cluster, int proc, int subproc);
// spool_file_path(directory, cluster, -1, 0), the directory defaulting to SPOOL.
char* cluster_spool_executable_path(int cluster, const char* directory = nullptr);
// The cluster's spooled executable when SPOOL is set and it is readable;
// else the job's Cmd, made absolute against its Iwd.
void job_spool_executable_path(const compat_lodax::Lodax* job, std::string& path);
void items_spool_path(MyString& out, int cluster, const char* directory = nullptr);
void digest_spool_path(MyString& out, int cluster, const char* directory = nullptr);

void job_spool_directory_path(int cluster, int proc, const compat_lodax::Lodax* job, std::string& path);
void job_spool_directory_path(int cluster, int proc, std::string& path);
// ClusterId and ProcId from the record (-1 each when missing).
void job_spool_directory_path(const compat_lodax::Lodax* job, std::string& path);

// The spool directory and its ".tmp" companion (only the parents for a
// STANDARD-universe job).
bool create_job_spool(const compat_lodax::Lodax* job, priv_state desired_priv_state);
bool create_job_swap_spool(const compat_lodax::Lodax* job, priv_state desired_priv_state);
bool create_spool_parents(const compat_lodax::Lodax* job);

bool job_needs_spool(const compat_lodax::Lodax* job);

void remove_job_spool(const compat_lodax::Lodax* job);
void remove_job_swap_spool(const compat_lodax::Lodax* job);
void remove_cluster_spool_files(int cluster, const char* further_file);
// A path that is not a directory is success; false with errno set otherwise
// (also when the directory was replaced under its name while its entries
// were removed: the name is then left alone).
bool remove_spool_tree(const char* path);

// "NUL" in any case, or "/dev/null" exactly.
bool is_null_file_name(const char* name);

#endif
