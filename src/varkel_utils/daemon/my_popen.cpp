// The piped start over the platform layer's popen primitive.  The streams
// still open are kept in one table (stream -> pid) under a mutex, so
// my_pclose can find its child from any thread.  A stream to a child
// writes through platform::write_to_child, so a child that stops reading
// fails the write (EPIPE) and never ends this process with SIGPIPE.  A child
// left running by a close without kill is handed to a waiter thread, so it
// is reaped when it ends and never stays behind as a zombie.
#include "varkel_utils/daemon/my_popen.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <signal.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/popen_spawn.h"
#include "varkel_utils/log/dprintf.h"

namespace {

struct OpenChildren {
    std::mutex mu;
    std::map<FILE*, pid_t> pids;
    bool have_daemon_user = false;
    uid_t daemon_uid = 0;
    gid_t daemon_gid = 0;
};

OpenChildren& open_children() {
    static OpenChildren* table = new OpenChildren;
    return *table;
}

// Blanks separate arguments; a double quote starts or ends a quoted run in
// which blanks are kept.
std::vector<std::string> split_command_line(const char* line) {
    std::vector<std::string> args;
    std::string current;
    bool in_arg = false;
    bool quoted = false;
    for (const char* p = line; *p; ++p) {
        char c = *p;
        if (c == '"') {
            quoted = !quoted;
            in_arg = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            if (in_arg) args.push_back(current);
            current.clear();
            in_arg = false;
        } else {
            current += c;
            in_arg = true;
        }
    }
    if (in_arg) args.push_back(current);
    return args;
}

struct WordVector {
    std::vector<std::string> words;
    std::vector<const char*> argv;
    explicit WordVector(const char* line) : words(split_command_line(line)) {
        for (const std::string& w : words) argv.push_back(w.c_str());
        argv.push_back(nullptr);
    }
    bool empty() const { return words.empty(); }
};

// The cookie of a stream to a child is its descriptor.
ssize_t write_to_child_stream(void* cookie, const char* data, size_t size) {
    ssize_t n = platform::write_to_child(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), data, size);
    // The C library takes 0 as an error; only a failed write may say so.
    return n < 0 ? -1 : n;
}

int close_child_stream(void* cookie) { return ::close(static_cast<int>(reinterpret_cast<intptr_t>(cookie))); }

FILE* open_stream_to_child(int fd) {
    cookie_io_functions_t io = {};
    io.write = write_to_child_stream;
    io.close = close_child_stream;
    return ::fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), "w", io);
}

// Fills the user switch of a drop-privileges request; false (errno EPERM)
// when running as root without a known daemon user.
bool choose_identity(bool drop_privileges, platform::PopenSpawn& request) {
    if (!drop_privileges || ::geteuid() != 0) return true;
    OpenChildren& table = open_children();
    std::lock_guard<std::mutex> lock(table.mu);
    if (!table.have_daemon_user) {
        errno = EPERM;
        return false;
    }
    request.switch_user = true;
    request.uid = table.daemon_uid;
    request.gid = table.daemon_gid;
    return true;
}

pid_t take_record(FILE* stream) {
    OpenChildren& table = open_children();
    std::lock_guard<std::mutex> lock(table.mu);
    auto it = table.pids.find(stream);
    if (it == table.pids.end()) return -1;
    pid_t pid = it->second;
    table.pids.erase(it);
    return pid;
}

}  // namespace

FILE* my_popen(const char* const* argv, const char* mode, int options, const char* const* envp, bool drop_privileges,
               const char* write_data) {
    if (argv == nullptr || argv[0] == nullptr || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (write_data != nullptr && write_data[0] != '\0') {
        // The one pipe runs one way: data for a reading child has no way in.
        dprintf(D_ALWAYS, "my_popen: error - write_data option not supported\n");
        errno = EINVAL;
        return nullptr;
    }
    platform::PopenSpawn request;
    request.argv = argv;
    request.direction = mode[0] == 'r' ? platform::PipeDirection::kFromChild : platform::PipeDirection::kToChild;
    request.stderr_to_pipe = mode[0] == 'r' && (options & POPEN_STDERR_TO_PIPE) != 0;
    request.envp = envp;
    if (!choose_identity(drop_privileges, request)) {
        dprintf(D_ALWAYS, "my_popen: refusing to run %s as root: no daemon user to switch to\n", argv[0]);
        errno = EPERM;
        return nullptr;
    }
    pid_t pid = -1;
    int fd = -1;
    if (!platform::spawn_popen_child(request, &pid, &fd)) {
        int saved = errno;
        if ((options & POPEN_QUIET_ON_FAILURE) == 0) {
            dprintf(D_ALWAYS, "my_popen: CreateProcess failed err=%d\n", saved);
        }
        errno = saved;
        return nullptr;
    }
    FILE* stream =
        request.direction == platform::PipeDirection::kToChild ? open_stream_to_child(fd) : ::fdopen(fd, "r");
    if (stream == nullptr) {
        dprintf(D_ALWAYS, "my_popen: _fdopen failed\n");
        ::close(fd);
        ::kill(pid, SIGKILL);
        platform::wait_for_child(pid);
        return nullptr;
    }
    OpenChildren& table = open_children();
    std::lock_guard<std::mutex> lock(table.mu);
    table.pids[stream] = pid;
    return stream;
}

FILE* my_popen(const char* const* argv, const char* mode, int options) {
    return my_popen(argv, mode, options, nullptr, true, nullptr);
}

FILE* my_popen(const char* command_line, const char* mode, int options) {
    if (command_line == nullptr || mode == nullptr) return nullptr;
    WordVector words(command_line);
    if (words.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    return my_popen(words.argv.data(), mode, options, nullptr, false, nullptr);
}

int my_pclose(FILE* stream, uint32_t limit_seconds, bool kill) {
    if (stream == nullptr) return static_cast<int>(MYPCLOSE_EX_NOT_OURS);
    pid_t pid = take_record(stream);
    std::fclose(stream);
    if (pid < 0) return static_cast<int>(MYPCLOSE_EX_NOT_OURS);
    const int64_t limit_ms = limit_seconds == MYPCLOSE_NO_LIMIT ? -1 : int64_t{limit_seconds} * 1000;
    int status = 0;
    switch (platform::wait_for_child_within(pid, limit_ms, &status)) {
        case platform::ChildWait::kEnded: return static_cast<int>(platform::exit_code_from_wait_status(status));
        case platform::ChildWait::kError:
            dprintf(D_ALWAYS | D_FULLDEBUG, "my_pclose: GetExitCodeProcess failed with error %d\n", errno);
            return static_cast<int>(MYPCLOSE_EX_STATUS_UNKNOWN);
        case platform::ChildWait::kRunning: break;
    }
    dprintf(D_ALWAYS | D_FULLDEBUG, "my_pclose: Child process has not exited after %u seconds\n", limit_seconds);
    if (kill) {
        ::kill(pid, SIGKILL);
        platform::wait_for_child(pid);
        return static_cast<int>(MYPCLOSE_EX_KILLED);
    }
    std::thread([pid] { platform::wait_for_child(pid); }).detach();
    return static_cast<int>(MYPCLOSE_STILL_RUNNING);
}

int my_pclose_wait(FILE* stream) {
    const uint32_t code = static_cast<uint32_t>(my_pclose(stream, MYPCLOSE_NO_LIMIT, false));
    switch (code) {
        case MYPCLOSE_EX_NOT_OURS:
        case MYPCLOSE_EX_KILLED:
        case MYPCLOSE_EX_STATUS_UNKNOWN: return -1;
        default: return static_cast<int>(code);
    }
}

int my_system(const char* const* argv, const char* const* envp) {
    FILE* stream = my_popen(argv, "w", 0, envp, true, nullptr);
    if (stream == nullptr) return -1;
    return my_pclose_wait(stream);
}

int my_system(const char* const* argv) { return my_system(argv, nullptr); }

int my_system(const char* command_line) {
    FILE* stream = my_popen(command_line, "w", 0);
    if (stream == nullptr) return -1;
    return my_pclose_wait(stream);
}

void set_popen_daemon_user(uid_t uid, gid_t gid) {
    OpenChildren& table = open_children();
    std::lock_guard<std::mutex> lock(table.mu);
    table.have_daemon_user = true;
    table.daemon_uid = uid;
    table.daemon_gid = gid;
}

void clear_popen_daemon_user() {
    OpenChildren& table = open_children();
    std::lock_guard<std::mutex> lock(table.mu);
    table.have_daemon_user = false;
}
