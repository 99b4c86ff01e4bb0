// ProcAPI: single processes, the list of all, the CPU-usage history and the
// statistics (see the header).
#include "varkel_procapi/procapi.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "varkel_procapi/internal/procapi_internal.h"
#include "varkel_utils/log/dprintf.h"

namespace {

// Turns the platform layer's process readings into ProcessRecords, for one pid or for the whole
// process table. Both paths run through raw_from_stat and record_from_raw, which ends in
// sample_cpu_usage. That step compares the new totals with the last sample kept for the pid and
// writes CPU usage and fault rates into the record. The sample history, the reused scan buffer and
// the statistics live in one ProcApiState shared by all calls, until release_all empties it.
constexpr double kPurgeSeconds = 3600;
// Creation times of one process read at two samples never differ by more.
constexpr double kSameCreationSlack = 2;

// A rate as the record holds it: truncated, and never a negative value
// converted to unsigned.
uint32_t as_rate(double per_second) { return per_second > 0 ? static_cast<uint32_t>(per_second) : 0; }

// `history` holds one sample per pid. `scan` is overwritten by each read_all_processes, so
// pointers into it last until the next scan or release_all.
struct ProcApiState {
    std::unordered_map<pid_t, CpuSample> history;
    double last_purge = 0;
    std::vector<platform::ProcessStat> scan;
    ProcApiQueryStats query;
    ProcApiListStats list;
};

ProcApiState& state() {
    static ProcApiState* s = new ProcApiState;  // lives until exit; no teardown order to get wrong
    return *s;
}

}  // namespace

namespace procapi_detail {

const std::vector<platform::ProcessStat>* read_all_processes() {
    ProcApiState& s = state();
    const double start = hires_time_seconds();
    const bool ok = platform::read_all_process_stats(&s.scan);
    s.query.queries++;
    // Counted as one call per process plus one for the listing: 200 processes add 201.
    s.query.system_calls += static_cast<long>(s.scan.size()) + 1;
    s.query.last_data_size = static_cast<long>(s.scan.size());
    s.query.query_seconds += hires_time_seconds() - start;
    return ok ? &s.scan : nullptr;
}

// The stamp is passed in rather than read here, so that all records of one list share the same
// sample time.
void raw_from_stat(const platform::ProcessStat& st, int64_t sample_stamp, RawProcessRecord& raw) {
    raw = RawProcessRecord{};
    raw.imgsize = st.image_bytes;
    raw.rssize = st.resident_bytes;
    raw.minfault = 0;
    // The single fault count goes to majfault and minfault stays 0, so the minor fault rate
    // computed from it is 0 as well.
    raw.majfault = static_cast<int>(st.page_faults);
    raw.pid = st.pid;
    raw.ppid = st.parent;
    raw.user_time = st.user_stamp;
    raw.sys_time = st.system_stamp;
    raw.creation_time = st.creation_stamp;
    raw.sample_time = sample_stamp;
    raw.object_frequency = platform::kProcessStampFrequency;
    raw.cpu_time = st.user_stamp + st.system_stamp;
}

void record_from_raw(const RawProcessRecord& raw, ProcessRecord& record) {
    const int64_t freq = raw.object_frequency;
    // Bytes to KiB, truncated: 10000 bytes become 9.
    record.imgsize = static_cast<uint32_t>(raw.imgsize / 1024);
    record.rssize = static_cast<uint32_t>(raw.rssize / 1024);
    record.user_time = static_cast<int>(raw.user_time / freq);
    record.sys_time = static_cast<int>(raw.sys_time / freq);
    // Stamps count from an epoch before 1970, so the offset is taken off to give Unix seconds;
    // `birthday` keeps the full stamp.
    record.creation_time = static_cast<int32_t>(raw.creation_time / freq - platform::kStampSecondsBefore1970);
    record.age = static_cast<int>((raw.sample_time - raw.creation_time) / freq);
    record.pid = raw.pid;
    record.ppid = raw.ppid;
    record.birthday = raw.creation_time;
    record.minfault = 0;
    record.majfault = 0;
    // Must come last: it reads pid, creation_time and age from the record, replaces the fault
    // fields with rates per second and sets negative times to 0.
    ProcAPI::sample_cpu_usage(record, static_cast<double>(raw.cpu_time) / static_cast<double>(freq), raw.majfault, 0,
                              static_cast<double>(raw.sample_time) / static_cast<double>(freq));
}

}  // namespace procapi_detail

void ProcessRecord::reset() {
    imgsize = rssize = 0;
    minfault = majfault = 0;
    cpuusage = 0;
    user_time = sys_time = age = 0;
    pid = ppid = -1;
    // The link is just dropped; records behind it are not freed.
    next = nullptr;
    penvid.init();
}

int ProcAPI::read_raw_record(pid_t pid, RawProcessRecord& raw, int& status) {
    status = kProcOk;
    raw = RawProcessRecord{};
    ProcApiState& s = state();
    const double start = hires_time_seconds();
    platform::ProcessStat st;
    // A zombie is reported as not found, like a pid that does not exist.
    const bool found = platform::read_process_stat(pid, &st) && !st.zombie;
    s.query.queries++;
    s.query.system_calls++;
    s.query.query_seconds += hires_time_seconds() - start;
    if (!found) {
        dprintf(D_FULLDEBUG, "ProcAPI: pid # %d was not found\n", static_cast<int>(pid));
        status = kProcNotFound;
        return 1;
    }
    procapi_detail::raw_from_stat(st, platform::process_sample_stamp(), raw);
    return 0;
}

int ProcAPI::getProcInfo(pid_t pid, ProcessRecord*& record, int& status) {
    // A record allocated here stays with the caller even when the lookup fails, and its pid is
    // then -1 from the reset.
    if (!record) record = new ProcessRecord;
    record->reset();
    RawProcessRecord raw;
    if (read_raw_record(pid, raw, status) != 0) return 1;
    procapi_detail::record_from_raw(raw, *record);
    return 0;
}

ProcessRecord* ProcAPI::all_processes() {
    ProcApiState& s = state();
    const double start = hires_time_seconds();
    const std::vector<platform::ProcessStat>* all = procapi_detail::read_all_processes();
    if (!all) {
        dprintf(D_ALWAYS, "ProcAPI: error retrieving list of process data\n");
        return nullptr;
    }
    // One sample time for the whole list, so ages and rates of its records refer to the same
    // moment.
    const int64_t now = platform::process_sample_stamp();
    ProcessRecord* head = nullptr;
    const double sampling = hires_time_seconds();
    for (const platform::ProcessStat& st : *all) {
        RawProcessRecord raw;
        procapi_detail::raw_from_stat(st, now, raw);
        ProcessRecord* record = new ProcessRecord;
        procapi_detail::record_from_raw(raw, *record);
        // Each record goes in front, so the list runs backwards: scanned pids 1, 2, 3 come out as
        // 3, 2, 1. The caller frees it with free_process_list.
        record->next = head;
        head = record;
    }
    const double end = hires_time_seconds();
    s.list.builds++;
    s.list.processes_sampled += static_cast<long>(all->size());
    // build_seconds covers reading the table, total_seconds also the conversion and sampling of
    // the records.
    s.list.build_seconds += sampling - start;
    s.list.total_seconds += end - start;
    return head;
}

void ProcAPI::free_process_list(ProcessRecord* list) {
    while (list) {
        ProcessRecord* next = list->next;
        delete list;
        list = next;
    }
}

int64_t ProcAPI::basic_usage(pid_t pid, double* user_seconds, double* system_seconds) {
    if (pid == getpid()) {
        struct rusage usage {};
        int64_t private_bytes = 0;
        // For our own process getrusage gives microsecond figures, and the result is the private
        // bytes. If either call fails, the general path below answers with the image size instead.
        // Both are in bytes.
        if (getrusage(RUSAGE_SELF, &usage) == 0 && platform::process_private_bytes(pid, &private_bytes)) {
            if (user_seconds) *user_seconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
            if (system_seconds) *system_seconds = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
            return private_bytes;
        }
    }
    RawProcessRecord raw;
    int status = 0;
    if (read_raw_record(pid, raw, status) != 0) {
        // A process that is gone yields zeros, so the caller's variables are set on this path too.
        if (user_seconds) *user_seconds = 0;
        if (system_seconds) *system_seconds = 0;
        return 0;
    }
    const double freq = static_cast<double>(raw.object_frequency);
    if (user_seconds) *user_seconds = static_cast<double>(raw.user_time) / freq;
    if (system_seconds) *system_seconds = static_cast<double>(raw.sys_time) / freq;
    return raw.imgsize;
}

void ProcAPI::print_record(FILE* out, const ProcessRecord* r) {
    if (!r || !out) return;
    fprintf(out, "process image, rss, in k: %lu, %lu\n", static_cast<unsigned long>(r->imgsize),
            static_cast<unsigned long>(r->rssize));
    fprintf(out, "minor & major page faults: %lu, %lu\n", static_cast<unsigned long>(r->minfault),
            static_cast<unsigned long>(r->majfault));
    fprintf(out, "Times:  user, system, creation, age: %ld %ld %ld %ld\n", static_cast<long>(r->user_time),
            static_cast<long>(r->sys_time), static_cast<long>(r->creation_time), static_cast<long>(r->age));
    fprintf(out, "percent cpu usage of this process: %5.2f\n", r->cpuusage);
    fprintf(out, "pid is %d, ppid is %d\n", r->pid, r->ppid);
    fprintf(out, "\n");
}

void ProcAPI::print_record(const ProcessRecord* record) { print_record(stdout, record); }

long ProcAPI::query_statistics(ProcApiQueryStats& stats) {
    stats = state().query;
    return stats.queries;
}

long ProcAPI::list_statistics(ProcApiListStats& stats) {
    stats = state().list;
    return stats.builds;
}

void ProcAPI::release_all() {
    ProcApiState& s = state();
    s.history.clear();
    s.last_purge = 0;
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<platform::ProcessStat>().swap(s.scan);
    s.query = ProcApiQueryStats{};
    s.list = ProcApiListStats{};
}

size_t ProcAPI::history_size() { return state().history.size(); }

// Derives rates from the totals passed in. A pid with a matching earlier sample is measured over
// the time since then, a new one over its whole age. The sample is then stored as the base for the
// next call.
void ProcAPI::sample_cpu_usage(ProcessRecord& record, double cpu_seconds, int major_faults, int minor_faults,
                               double now) {
    ProcApiState& s = state();
    const double start = hires_time_seconds();
    // Purging runs inside sampling, without a timer. An entry last sampled at 100 is marked stale
    // by a purge at 4000 and erased by one at 7601; a sample in between clears the mark.
    if (now - s.last_purge > kPurgeSeconds) {
        // Two purges in a row without a sample in between drop an entry.
        s.last_purge = now;
        for (auto it = s.history.begin(); it != s.history.end();) {
            if (it->second.stale) {
                it = s.history.erase(it);
            } else {
                it->second.stale = true;
                ++it;
            }
        }
    }

    // The entry is replaced in place, so steady sampling allocates nothing.
    CpuSample old;
    bool found = false;
    // Looked up after the purge, which may erase entries; nothing is inserted before the iterator
    // is used again below.
    auto it = s.history.find(record.pid);
    // The pid alone is not enough, as it can be reused: creation times 1000 and 1002 count as one
    // process, 1000 and 1003 as two.
    if (it != s.history.end() &&
        std::fabs(static_cast<double>(it->second.creation_time) - record.creation_time) <= kSameCreationSlack) {
        old = it->second;  // otherwise an earlier process with this pid: forgotten below
        found = true;
    }

    CpuSample next;
    next.sample_time = now;
    next.cpu_time = cpu_seconds;
    next.minfault = minor_faults;
    next.majfault = major_faults;
    if (found) {
        const double elapsed = now - old.sample_time;
        // The CPU total went backwards, which would give a negative rate. The last figures are
        // repeated, but the new totals become the base, so the next sample measures from the lower
        // value.
        if (cpu_seconds < old.cpu_time) {
            record.cpuusage = old.cpuusage;
            record.majfault = static_cast<uint32_t>(old.majfaultrate);
            record.minfault = static_cast<uint32_t>(old.minfaultrate);
        } else if (elapsed < 1) {
            // Too close to measure: report the last figures and keep the
            // older base, so the next sample measures over a longer span.
            record.cpuusage = old.cpuusage;
            record.majfault = static_cast<uint32_t>(old.majfaultrate);
            record.minfault = static_cast<uint32_t>(old.minfaultrate);
            next.sample_time = old.sample_time;
            next.cpu_time = old.cpu_time;
            next.minfault = old.minfault;
            next.majfault = old.majfault;
        } else {
            // With 10 CPU seconds before, 13 now and 6 seconds elapsed the result is 50.0. Several
            // busy threads can take it above 100.
            record.cpuusage = (cpu_seconds - old.cpu_time) / elapsed * 100.0;
            record.minfault = as_rate((minor_faults - old.minfault) / elapsed);
            record.majfault = as_rate((major_faults - old.majfault) / elapsed);
        }
    } else if (record.age != 0) {
        // First sight of the process: the average over its life, so 30 CPU seconds at age 600 give
        // 5.0. Age 0 goes to the next branch to avoid dividing by zero.
        record.cpuusage = cpu_seconds / record.age * 100.0;
        record.majfault = as_rate(static_cast<double>(major_faults) / record.age);
        record.minfault = as_rate(static_cast<double>(minor_faults) / record.age);
    } else {
        record.cpuusage = 0;
        record.majfault = 0;
        record.minfault = 0;
    }
    // The reported figures are kept too, since the two branches above that cannot measure repeat
    // them.
    next.cpuusage = record.cpuusage;
    next.majfaultrate = static_cast<int>(record.majfault);
    next.minfaultrate = static_cast<int>(record.minfault);
    next.creation_time = record.creation_time;
    next.stale = false;
    if (it != s.history.end()) {
        it->second = next;
    } else {
        s.history.emplace(record.pid, next);
    }

    // A creation stamp later than the sample time gives a negative age and so a negative average:
    // 1 CPU second at age -2 makes -50, which is logged and reported as 0.
    if (record.cpuusage < 0) {
        dprintf(D_ALWAYS, "ProcAPI sanity failure on pid %d, cpuusage = %f\n", record.pid, record.cpuusage);
        record.cpuusage = 0;
    }
    if (record.user_time < 0) {
        dprintf(D_ALWAYS, "ProcAPI sanity failure on pid %d, user_time = %ld\n", record.pid,
                static_cast<long>(record.user_time));
        record.user_time = 0;
    }
    if (record.sys_time < 0) {
        dprintf(D_ALWAYS, "ProcAPI sanity failure on pid %d, sys_time = %ld\n", record.pid,
                static_cast<long>(record.sys_time));
        record.sys_time = 0;
    }
    if (record.age < 0) {
        dprintf(D_ALWAYS, "ProcAPI sanity failure on pid %d, age = %ld\n", record.pid, static_cast<long>(record.age));
        record.age = 0;
    }
    s.list.cpu_samplings++;
    s.list.sample_seconds += hires_time_seconds() - start;
}
