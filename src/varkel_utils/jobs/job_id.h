// Job ids ({cluster, proc}), their text forms and lists of them.
//
// Invariants: the unset id is -1.-1; a proc of -1 stands for the whole
// cluster.  Parsing never fails loudly: it answers false, and list parsing
// keeps a slot (holding the unset id) for every item that is not an id.
#ifndef VARKEL_UTILS_JOBS_JOB_ID_H
#define VARKEL_UTILS_JOBS_JOB_ID_H

#include <cstdint>
#include <string>

#include "varkel_utils/strings/ext_array.h"

class MyString;

struct JobIdPair {
    int32_t cluster = -1;
    int32_t proc = -1;
};

inline bool operator==(const JobIdPair& a, const JobIdPair& b) { return a.cluster == b.cluster && a.proc == b.proc; }

void job_id_unset(JobIdPair& id);
bool job_id_equal(const JobIdPair& a, const JobIdPair& b);
uint64_t hash_job_id(const JobIdPair& id);
// "%d.%d", or "0%d.-1" for a proc of -1.  The buffer must hold 24 bytes.
void job_id_to_buffer(int cluster, int proc, char* buffer);
void job_id_to_buffer(const JobIdPair& id, char* buffer);
std::string job_id_to_std_string(const JobIdPair& id);
// Always "%d.%d".
void job_id_to_mystring(const JobIdPair& id, MyString& result);
// True when the text is a job id; any out pointer may be null.
bool parse_job_id(const char* text, int* cluster, int* proc, const char** end);
JobIdPair job_id_from_text(const char* text);

using JobIdList = ExtArray<JobIdPair>;
// A new list (owned by the caller) with one slot per blank- or
// comma-separated item.
JobIdList* job_id_list_from_text(const MyString& text);
// The ids from index 0 to the last index as "%d.%d" joined by ",".
void job_id_list_to_text(JobIdList* list, MyString& result);

#endif
