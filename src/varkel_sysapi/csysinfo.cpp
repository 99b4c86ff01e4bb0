// See csysinfo.h.  Debug output goes to the debug log's debugger-string
// service when one is installed, as the Windows build's OutputDebugString.
#include "varkel_sysapi/internal/csysinfo.h"

#include <cstring>
#include <vector>

#include "platform/process_table.h"
#include "platform/win_error.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/strings/ext_array.h"

namespace {

// Answers questions about processes and threads by asking the platform layer anew on each call; no
// process data is kept between calls, only this count of live instances. Lists arrive in a vector
// and are copied into the caller's array, and failures become plain results such as 0 or false. A
// failed parent lookup is also reported to the debugger hook, while failed creation times go to
// the log.
int g_instances = 0;

void output_debug_string(const std::string& text) {
    if (DebuggerStringHook hook = debugger_string_hook()) hook(text.c_str());
}

// Writes from index 0 and answers the count; the caller must go by that count, since elements
// beyond it are not touched.
int store(const std::vector<int32_t>& values, ExtArray<int>& out) {
    int n = 0;
    for (int32_t v : values) out[n++] = v;
    return n;
}

}  // namespace

// With "PID 00000000" and the value 0x1A2B the result is "PID 00001A2B". The width of the run
// decides how many digits appear, so a run shorter than the number loses its high digits. Runs
// left over when the values are used up keep their zeros.
std::string fill_debug_fields(const char* message, const uint32_t* values, int count) {
    std::string text = message ? message : "";
    if (text.size() > 199) text.resize(199);
    static const char kHex[] = "0123456789ABCDEF";
    size_t pos = text.size();
    // Values are taken last to first because the runs are found from the end of the text.
    for (int i = count - 1; i >= 0; --i) {
        // Find the previous run of zeros.
        size_t end = text.find_last_of('0', pos == 0 ? std::string::npos : pos - 1);
        if (end == std::string::npos || pos == 0) break;
        size_t begin = end;
        while (begin > 0 && text[begin - 1] == '0') --begin;
        uint32_t v = values[i];
        for (size_t p = end + 1; p-- > begin;) {
            text[p] = kHex[v & 0xf];
            v >>= 4;
        }
        // The next search starts before this run, so zeros just written as digits are not mistaken
        // for another field.
        pos = begin;
    }
    return text;
}

CSysinfo::CSysinfo() { ++g_instances; }

CSysinfo::~CSysinfo() { --g_instances; }

int CSysinfo::instanceCount() { return g_instances; }

int CSysinfo::ListAllPids(ExtArray<int>& pids) {
    std::vector<int32_t> list;
    if (!platform::list_process_ids(&list)) return 0;
    return store(list, pids);
}

int CSysinfo::ParentPidOf(int pid) {
    if (pid == 0 || pid == 4) return 0;
    int32_t parent = 0;
    if (!platform::parent_process_id(pid, &parent)) {
        uint32_t value = static_cast<uint32_t>(pid);
        output_debug_string(fill_debug_fields("ntsysinfo.WINDOWS can't open PID 00000000\n", &value, 1));
        output_debug_string(fill_debug_fields("ntsysinfo.WINDOWS can't Query PPID for PID 00000000\n", &value, 1));
        return 0;
    }
    return parent;
}

bool CSysinfo::GetProcessBirthday(int pid, uint64_t* filetime) {
    if (!platform::process_creation_time(pid, filetime)) {
        dprintf(D_ALWAYS, "CSysinfo::GetProcessBirthday() - OpenProcess() failed with err=%d\n",
                static_cast<int>(platform::last_error()));
        return false;
    }
    return true;
}

int CSysinfo::ComparePidAge(int pid1, int pid2) {
    uint64_t t1 = 0, t2 = 0;
    if (!GetProcessBirthday(pid1, &t1)) {
        dprintf(D_ALWAYS, "Should never happen: ComparePidAge(%d) failed\n", pid1);
        return 0;
    }
    if (!GetProcessBirthday(pid2, &t2)) {
        dprintf(D_ALWAYS, "Should never happen: ComparePidAge(%d) failed\n", pid2);
        return 0;
    }
    // A smaller creation time means an older process: times 100 and 200 give -1.
    return t1 < t2 ? -1 : (t1 > t2 ? 1 : 0);
}

bool CSysinfo::ProcessBaseName(int pid, char* buffer, int size) {
    std::string name;
    if (!buffer || size <= 0 || !platform::process_base_name(pid, &name)) return false;
    // The terminator needs room too: a name of 7 characters needs a size of 8. A longer name is
    // refused, not cut, and the buffer stays as it was.
    if (name.size() >= static_cast<size_t>(size)) return false;
    memcpy(buffer, name.c_str(), name.size() + 1);
    return true;
}

int CSysinfo::ThreadIdsOf(int pid, ExtArray<int>& tids) {
    std::vector<int32_t> list;
    if (!platform::thread_ids_of(pid, &list)) return 0;
    return store(list, tids);
}

int CSysinfo::ProcessOfThread(int tid) { return platform::process_of_thread(tid); }
