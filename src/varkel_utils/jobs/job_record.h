// Shared pieces of the job model that work on job records: typed
// assignment by name, the default record of a raw submission, the job's
// signal attributes, the path of its own event log and the merging of one
// record into another.
//
// Invariants: records are caller-owned and only modified as each function
// says; a merge never evaluates anything and leaves the target's
// dirty-tracking switch as it found it.
#ifndef VARKEL_UTILS_JOBS_JOB_RECORD_H
#define VARKEL_UTILS_JOBS_JOB_RECORD_H

#include "varkel_utils/strings/attr_name_set.h"

class MyString;
namespace compat_lodax {
class Lodax;

bool AssignIntByName(Lodax* record, const char* name, int value);
bool AssignBoolByName(Lodax* record, const char* name, bool value);
}  // namespace compat_lodax

// A new record (owned by the caller) with the defaults of a raw submission.
compat_lodax::Lodax* make_default_job_record(const char* owner, int universe, const char* command);

// The signal number an attribute names: an integer as it is, a signal name
// through the signal table; -1 otherwise and for a null record.
int job_signal_from_record(const compat_lodax::Lodax* record, const char* attribute);
int checkpoint_signal_from_record(const compat_lodax::Lodax* record);
int hold_kill_signal_from_record(const compat_lodax::Lodax* record);
int remove_kill_signal_from_record(const compat_lodax::Lodax* record);
int kill_signal_from_record(const compat_lodax::Lodax* record);

// The job's own event log: the attribute's path (under "Iwd" when
// relative), else "/dev/null" when a global event log is configured; false
// when the job writes no log at all (path untouched).
bool user_log_path_from_record(const compat_lodax::Lodax* record, MyString& path, const char* attribute);

void merge_ad_attributes(compat_lodax::Lodax* target, compat_lodax::Lodax* source, bool overwrite, bool dirty_tracking,
                         bool skip_identical);
// As merge_ad_attributes(target, source, true, false, false): every
// attribute of source (its own, then those of its chained parent it does
// not override) copied into target, replacing target's; dirty tracking off
// meanwhile.  It walks source directly, so source's scans are untouched.
void copy_ad_attributes(compat_lodax::Lodax* target, const compat_lodax::Lodax* source);
void merge_changed_attributes(compat_lodax::Lodax* target, compat_lodax::Lodax* source);
int merge_listed_attributes(compat_lodax::Lodax* target, const compat_lodax::Lodax* source, const AttrNameSet& names,
                            bool dirty_tracking);

#endif
