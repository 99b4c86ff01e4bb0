// Job ids and id lists; see job_id.h.
#include "varkel_utils/jobs/job_id.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/ascii_text.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/strings/string_list.h"

namespace {

// A comma ends a bare cluster but not a proc: parse_job_id accepts "12," and refuses "12.3,".
bool ends_cluster(char c) { return c == '\0' || ascii_isspace(c) || c == ','; }

// strtol in base 10 that reports numbers outside 32 bits as unreadable.
bool read_int32(const char* text, int32_t* value, const char** end) {
    char* e = nullptr;
    // strtoll sets errno on overflow but does not clear it, so an old ERANGE would make a good
    // number look unreadable.
    errno = 0;
    long long v = strtoll(text, &e, 10);
    *end = e;
    if (e == text) return false;
    if (errno == ERANGE || v > INT32_MAX || v < INT32_MIN) return false;
    *value = static_cast<int32_t>(v);
    return true;
}

}  // namespace

void job_id_unset(JobIdPair& id) {
    id.cluster = -1;
    id.proc = -1;
}

bool job_id_equal(const JobIdPair& a, const JobIdPair& b) { return a == b; }

uint64_t hash_job_id(const JobIdPair& id) {
    // Widened to 64 bits before multiplying, so a large cluster cannot overflow. 2.5 hashes to
    // 2031; ids may collide, as 1.1013 and 2.0 both give 2026.
    return static_cast<uint64_t>(static_cast<int64_t>(id.cluster) * 1013 + id.proc);
}

void job_id_to_buffer(int cluster, int proc, char* buffer) {
    if (proc == -1) {
        // Cluster 5 as a whole gives "05.-1", which parse_job_id reads back as 5.-1 because it
        // reads in base 10.
        sprintf(buffer, "0%d.-1", cluster);
    } else {
        sprintf(buffer, "%d.%d", cluster, proc);
    }
}

void job_id_to_buffer(const JobIdPair& id, char* buffer) { job_id_to_buffer(id.cluster, id.proc, buffer); }

std::string job_id_to_std_string(const JobIdPair& id) {
    char buffer[32];
    job_id_to_buffer(id, buffer);
    return buffer;
}

void job_id_to_mystring(const JobIdPair& id, MyString& result) { result.format("%d.%d", id.cluster, id.proc); }

// The out values are filled in as parsing advances, so they may be set although the answer is
// false: "7.x" leaves cluster 7 and proc -1. Use them only after true.
bool parse_job_id(const char* text, int* cluster_out, int* proc_out, const char** end_out) {
    if (!text) return false;
    int32_t cluster = 0;
    const char* p = text;
    bool digits = read_int32(text, &cluster, &p);
    // read_int32 moves p only when it found digits, so failure with p moved means the number was
    // out of range.
    if (!digits && p != text) {
        // Digits that do not fit 32 bits: not a job id.
        if (end_out) *end_out = p;
        return false;
    }
    if (end_out) *end_out = p;
    if (digits && ends_cluster(*p)) {
        if (cluster_out) *cluster_out = cluster;
        if (proc_out) *proc_out = -1;
        return cluster >= 0;
    }
    if (*p != '.') return false;
    // A missing cluster before the dot counts as 0: ".5" is 0.5. A missing proc after it means the
    // whole cluster: "12." is 12.-1.
    if (!digits) cluster = 0;
    if (cluster_out) *cluster_out = cluster;
    if (proc_out) *proc_out = -1;
    ++p;
    if (end_out) *end_out = p;
    if (ends_cluster(*p)) return cluster >= 0;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    // The sign is taken by hand so that a digit can be demanded here; strtoll alone would also
    // accept blanks or a plus after the dot.
    if (*p < '0' || *p > '9') return false;
    int32_t proc = 0;
    const char* e = p;
    if (!read_int32(p, &proc, &e)) {
        if (end_out) *end_out = e;
        return false;
    }
    if (negative) proc = -proc;
    if (proc_out) *proc_out = proc;
    if (end_out) *end_out = e;
    return *e == '\0' || ascii_isspace(*e);
}

JobIdPair job_id_from_text(const char* text) {
    JobIdPair id;
    // Parsed into locals, because a refused text may have filled them halfway; the id then stays
    // -1.-1.
    int cluster = -1, proc = -1;
    if (parse_job_id(text, &cluster, &proc, nullptr)) {
        id.cluster = cluster;
        id.proc = proc;
    }
    return id;
}

JobIdList* job_id_list_from_text(const MyString& text) {
    StringList items(text.c_str(), " ,");
    JobIdList* jobs = new JobIdList(64);
    VARKEL_ASSERT(jobs);
    items.rewind();
    // The slot index follows the item's position: "12.3,x,4" gives 12.3, -1.-1 and 4.-1.
    int i = 0;
    while (const char* item = items.next()) {
        (*jobs)[i++] = job_id_from_text(item);
    }
    return jobs;
}

void job_id_list_to_text(JobIdList* list, MyString& result) {
    result = "";
    // A null list gives the empty text, since result is cleared first.
    if (!list) return;
    for (int i = 0; i <= list->lastIndex(); ++i) {
        const JobIdPair& id = (*list)[i];
        if (i > 0) result += ',';
        result.appendFormat("%d.%d", id.cluster, id.proc);
    }
}
