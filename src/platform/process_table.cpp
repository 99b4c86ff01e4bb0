// /proc readers.  The command name in /proc/<pid>/stat may hold blanks and
// parentheses, so fields are counted from the last ')'.
#include "platform/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/win_error.h"

namespace platform {

namespace {

// Answers questions about processes and threads mostly by parsing text files below /proc; account
// look-ups, the clock and the current thread id go through library or system calls instead. Single
// values are read through streams, while a whole stat line goes through a stack buffer that
// read_at fills and parse_stat_line decodes. Ticks and pages are scaled by one StatUnits record,
// built on first use and shared afterwards, so stamps from separate calls can be compared. Each
// call opens its files anew, so two calls about one pid may describe different moments, or
// different processes if the pid was reused.
bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9') return false;
    }
    return true;
}

// Copies up to the end of the stream instead of asking for a size first, because /proc files such
// as stat report a size of 0. An empty file still counts as read and gives an empty string; if the
// file cannot be opened, *out stays as it was.
bool read_small_file(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

// Field n (1-based, as proc(5) numbers them) of /proc/<pid>/stat.
bool stat_field(std::int32_t pid, int n, std::string* out) {
    if (pid <= 0) {
        set_last_error(kErrorInvalidParameter);
        return false;
    }
    std::string text;
    if (!read_small_file("/proc/" + std::to_string(pid) + "/stat", &text)) {
        set_last_error(kErrorInvalidParameter);
        return false;
    }
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        set_last_error(kErrorInvalidData);
        return false;
    }
    std::istringstream rest(text.substr(close + 1));
    std::string field;
    // The text after the ')' starts with field 3, the state, so n must be at least 3. For n = 4
    // the loop runs twice: the first word read is the state, the second the parent's id.
    for (int i = 3; i <= n; ++i) {
        if (!(rest >> field)) {
            set_last_error(kErrorInvalidData);
            return false;
        }
    }
    *out = field;
    return true;
}

bool list_numeric_dir(const std::string& path, std::vector<std::int32_t>* out) {
    out->clear();
    DIR* d = opendir(path.c_str());
    if (!d) {
        set_last_error(kErrorInvalidParameter);
        return false;
    }
    while (struct dirent* e = readdir(d)) {
        if (all_digits(e->d_name)) {
            long v = std::strtol(e->d_name, nullptr, 10);
            // The range is tested before the cast, which would turn a name such as 4294967296 into
            // 0.
            if (v > 0 && v <= INT32_MAX) out->push_back(static_cast<std::int32_t>(v));
        }
    }
    closedir(d);
    return true;
}

std::uint64_t read_boot_time_seconds() {
    std::ifstream in("/proc/stat");
    std::string key;
    // Goes word by word, so the numbers of other lines are passed over until the key turns up. If
    // it never does, the result is 0 and stamps count as if the machine had booted at the start of
    // 1970.
    while (in >> key) {
        if (key == "btime") {
            std::uint64_t v = 0;
            in >> v;
            return v;
        }
    }
    return 0;
}

// The kernel recomputes btime from the wall clock on every read, so a clock
// step would move it; one value per process keeps stamps comparable.
std::uint64_t boot_time_seconds() {
    static const std::uint64_t boot = read_boot_time_seconds();
    return boot;
}

struct StatUnits {
    std::int64_t ticks_per_second;
    std::int64_t stamp_steps_per_tick;
    std::int64_t page_bytes;
    std::int64_t boot_stamp;  // the boot time in stamp steps since 1601
};

// Built by whichever caller comes first; C++ makes other threads wait while a local static is
// initialised. The fallbacks apply when sysconf answers -1 and keep the divisor above zero.
const StatUnits& stat_units() {
    static const StatUnits units = [] {
        StatUnits u{};
        long hz = sysconf(_SC_CLK_TCK);
        u.ticks_per_second = hz > 0 ? hz : 100;
        // With 100 ticks a second this is 10000000 / 100 = 100000 steps per tick, so a start tick
        // of 250 lies 25000000 steps, or 2.5 seconds, after boot.
        u.stamp_steps_per_tick = kProcessStampFrequency / u.ticks_per_second;
        long page = sysconf(_SC_PAGESIZE);
        u.page_bytes = page > 0 ? page : 4096;
        u.boot_stamp =
            (kStampSecondsBefore1970 + static_cast<std::int64_t>(boot_time_seconds())) * kProcessStampFrequency;
        return u;
    }();
    return units;
}

// Reads a whole small file below `dirfd` into buf (terminated); its length
// or -1.
ssize_t read_at(int dirfd, const char* path, char* buf, std::size_t size) {
    // openat ignores dirfd when the path is absolute, so callers with a full path pass AT_FDCWD.
    int fd = openat(dirfd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::size_t used = 0;
    // One byte is kept back for the terminator, so size must be at least 1 and a longer file is
    // cut at size - 1 bytes. A read error ends the loop just as the end of the file does and gives
    // 0 if nothing had arrived, which is why callers treat 0 as a failure too.
    while (used + 1 < size) {
        ssize_t n = read(fd, buf + used, size - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    close(fd);
    buf[used] = '\0';
    return static_cast<ssize_t>(used);
}

// Parses one stat line; fields are counted from the last ')', since the
// command name may hold blanks and parentheses.
bool parse_stat_line(const char* text, std::int32_t pid, ProcessStat* out) {
    const char* close = std::strrchr(text, ')');
    if (!close || close[1] != ' ') return false;
    const char* p = close + 2;
    out->pid = pid;
    out->state = *p;
    out->zombie = *p == 'Z' || *p == 'X';
    std::int64_t values[25] = {};  // indexed by proc(5)'s field number
    int field = 3;
    // Each round skips the rest of the current field and the blanks after it, then reads the next
    // field as a number. In "7 (a) b) S 1 7" the last ')' is the one before S, so p starts at S as
    // field 3 and the first round stores 1 in values[4]. Field 24 is the last index values has.
    while (*p && field < 24) {
        while (*p && *p != ' ') ++p;
        while (*p == ' ') ++p;
        if (!*p) break;
        ++field;
        bool negative = *p == '-';
        if (negative) ++p;
        std::int64_t v = 0;
        while (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
        values[field] = negative ? -v : v;
    }
    // A line that ends too early is refused, but pid, state and zombie are already written by
    // then, so *out has meaning only after true.
    if (field < 24) return false;
    const StatUnits& u = stat_units();
    out->parent = static_cast<std::int32_t>(values[4]);
    out->major_faults = values[12];
    // Fields 11, 13, 16 and 17 hold the same counts for children already waited for; none of them
    // enters these sums.
    out->page_faults = values[10] + values[12];
    out->user_stamp = values[14] * u.stamp_steps_per_tick;
    out->system_stamp = values[15] * u.stamp_steps_per_tick;
    out->creation_stamp = u.boot_stamp + values[22] * u.stamp_steps_per_tick;
    out->image_bytes = values[23];
    // Field 24 counts pages while field 23 is already in bytes, so only this one is scaled.
    out->resident_bytes = values[24] * u.page_bytes;
    return true;
}

}  // namespace

bool read_process_stat(std::int32_t pid, ProcessStat* out) {
    char path[32];
    char buf[1024];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    if (pid <= 0 || read_at(AT_FDCWD, path, buf, sizeof buf) <= 0) {
        set_last_error(kErrorInvalidParameter);
        return false;
    }
    if (!parse_stat_line(buf, pid, out)) {
        set_last_error(kErrorInvalidData);
        return false;
    }
    return true;
}

bool read_all_process_stats(std::vector<ProcessStat>* out, bool with_zombies) {
    out->clear();
    DIR* d = opendir("/proc");
    if (!d) {
        set_last_error(kErrorInvalidParameter);
        return false;
    }
    // The descriptor belongs to d and closedir closes it, so it must not be closed separately. It
    // makes the paths below relative to /proc, such as "42/stat".
    const int dirfd = ::dirfd(d);
    char path[32];
    char buf[1024];
    // Reused for each entry; parse_stat_line assigns every field before it returns true, so
    // nothing carries over from the entry before.
    ProcessStat one;
    while (struct dirent* e = readdir(d)) {
        if (!all_digits(e->d_name)) continue;
        long v = std::strtol(e->d_name, nullptr, 10);
        if (v <= 0 || v > INT32_MAX) continue;
        std::snprintf(path, sizeof path, "%ld/stat", v);
        // A process that ended since the listing is simply not there.
        if (read_at(dirfd, path, buf, sizeof buf) <= 0) continue;
        if (!parse_stat_line(buf, static_cast<std::int32_t>(v), &one)) continue;
        if (one.zombie && !with_zombies) continue;
        out->push_back(one);
    }
    closedir(d);
    return true;
}

std::int64_t process_sample_stamp() {
    // Start times count from boot on the clock that includes suspend.
    struct timespec ts {};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    // creation_stamp adds the same boot_stamp, so the difference of the two is the process's age.
    // An uptime of 1.5 seconds adds 10000000 steps for the whole second and 500000000 / 100 =
    // 5000000 for the rest.
    return stat_units().boot_stamp + static_cast<std::int64_t>(ts.tv_sec) * kProcessStampFrequency +
           ts.tv_nsec / (1000000000 / kProcessStampFrequency);
}

bool process_private_bytes(std::int32_t pid, std::int64_t* bytes) {
    char path[32];
    char buf[256];
    std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
    // These are page counts. With 500 resident and 200 shared pages of 4096 bytes the answer is
    // 300 * 4096 = 1228800; it is 0, never negative, when shared reaches or passes resident.
    long long size = 0, resident = 0, shared = 0;
    if (pid <= 0 || read_at(AT_FDCWD, path, buf, sizeof buf) <= 0 ||
        std::sscanf(buf, "%lld %lld %lld", &size, &resident, &shared) != 3) {
        set_last_error(kErrorInvalidParameter);
        return false;
    }
    *bytes = (resident > shared ? resident - shared : 0) * stat_units().page_bytes;
    return true;
}

bool process_owner_uid(std::int32_t pid, std::uint32_t* uid) {
    char path[32];
    char buf[4096];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    if (pid <= 0 || read_at(AT_FDCWD, path, buf, sizeof buf) <= 0) {
        set_last_error(kErrorInvalidParameter);
        return false;
    }
    // "Uid:\treal\teffective\tsaved\tfilesystem"
    const char* line = std::strstr(buf, "\nUid:");
    if (!line) {
        set_last_error(kErrorInvalidData);
        return false;
    }
    char* end = nullptr;
    // Called only to step over the real uid: line + 5 is just past "\nUid:", and strtoul skips the
    // tab before a number. For the uids 1000, 0, 0, 0 the second call yields 0.
    std::strtoul(line + 5, &end, 10);
    unsigned long effective = std::strtoul(end, &end, 10);
    *uid = static_cast<std::uint32_t>(effective);
    return true;
}

bool uid_of_account(const char* name, std::uint32_t* uid) {
    if (!name || !*name) return false;
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // An unknown name also returns 0 but leaves found null, hence both tests. The last error is
    // not set here.
    if (getpwnam_r(name, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
    *uid = static_cast<std::uint32_t>(found->pw_uid);
    return true;
}

bool account_of_uid(std::uint32_t uid, std::string* name) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    // found->pw_name points into this buffer, so the name must be copied out before the buffer
    // goes away.
    std::vector<char> buf(16384);
    if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
    *name = found->pw_name;
    return true;
}

bool list_process_ids(std::vector<std::int32_t>* out) { return list_numeric_dir("/proc", out); }

bool parent_process_id(std::int32_t pid, std::int32_t* parent) {
    std::string field;
    if (!stat_field(pid, 4, &field)) return false;
    *parent = static_cast<std::int32_t>(std::strtol(field.c_str(), nullptr, 10));
    return true;
}

bool process_creation_time(std::int32_t pid, std::uint64_t* filetime) {
    ProcessStat st;
    if (!read_process_stat(pid, &st)) return false;
    *filetime = static_cast<std::uint64_t>(st.creation_stamp);
    return true;
}

bool process_base_name(std::int32_t pid, std::string* name) {
    if (pid <= 0) {
        set_last_error(kErrorInvalidParameter);
        return false;
    }
    char buf[PATH_MAX];
    std::string proc = "/proc/" + std::to_string(pid);
    // readlink adds no terminator, so the string is built from the returned length. The call fails
    // for kernel threads, which have no executable, and for processes this one may not inspect;
    // the name then comes from comm.
    ssize_t n = readlink((proc + "/exe").c_str(), buf, sizeof buf - 1);
    if (n > 0) {
        std::string path(buf, static_cast<std::size_t>(n));
        const std::string deleted = " (deleted)";
        // The kernel adds this suffix once the file has been unlinked, so "/usr/bin/foo (deleted)"
        // gives "foo". The size is tested first because the subtraction is unsigned.
        if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
            path.resize(path.size() - deleted.size());
        }
        std::size_t slash = path.rfind('/');
        *name = slash == std::string::npos ? path : path.substr(slash + 1);
        return true;
    }
    std::string comm;
    if (!read_small_file(proc + "/comm", &comm)) {
        set_last_error(kErrorInvalidParameter);
        return false;
    }
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    *name = comm;
    return true;
}

bool thread_ids_of(std::int32_t pid, std::vector<std::int32_t>* out) {
    if (pid <= 0) {
        out->clear();
        set_last_error(kErrorInvalidParameter);
        return false;
    }
    return list_numeric_dir("/proc/" + std::to_string(pid) + "/task", out);
}

bool thread_run_state(std::int32_t pid, std::int32_t tid, char* state) {
    std::string text;
    if (pid <= 0 || tid <= 0 ||
        !read_small_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat", &text)) {
        set_last_error(kErrorInvalidParameter);
        return false;
    }
    std::size_t close = text.rfind(')');
    // The state letter stands two places after the ')', behind one blank, so the text must reach
    // that far.
    if (close == std::string::npos || close + 2 >= text.size()) {
        set_last_error(kErrorInvalidData);
        return false;
    }
    *state = text[close + 2];
    return true;
}

// /proc/<tid> can be opened for any thread, although a listing of /proc shows only processes. For
// a process's first thread the answer equals tid. A failure gives -1 and does not set the last
// error here.
std::int32_t process_of_thread(std::int32_t tid) {
    if (tid <= 0) return -1;
    std::ifstream in("/proc/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 5, "Tgid:") == 0)
            return static_cast<std::int32_t>(std::strtol(line.c_str() + 5, nullptr, 10));
    }
    return -1;
}

std::int32_t current_thread_id() { return static_cast<std::int32_t>(syscall(SYS_gettid)); }

}  // namespace platform
