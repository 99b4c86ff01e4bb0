// The piped start over the platform layer's child processes.  The streams
// still open are kept in one table (stream -> pid) under a mutex, so
// my_pclose_wait can find its child from any thread.  A stream to a child
// writes through platform::write_to_child, so a child that stops reading
// fails the write (EPIPE) and never ends this process with SIGPIPE.
#include "varkel_utils/daemon/my_popen.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <cstdint>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/child_process.h"

namespace {

struct OpenChildren {
    std::mutex mu;
    std::map<FILE*, pid_t> pids;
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

}  // namespace

FILE* my_popen(const char* const* argv, const char* mode, int /*flag*/) {
    if (argv == nullptr || argv[0] == nullptr || mode == nullptr) return nullptr;
    platform::PipeDirection direction;
    if (mode[0] == 'w') {
        direction = platform::PipeDirection::kToChild;
    } else if (mode[0] == 'r') {
        direction = platform::PipeDirection::kFromChild;
    } else {
        return nullptr;
    }
    pid_t pid = -1;
    int fd = -1;
    if (!platform::spawn_with_pipe(argv, direction, &pid, &fd)) return nullptr;
    FILE* stream = direction == platform::PipeDirection::kToChild ? open_stream_to_child(fd)
                                                                  : ::fdopen(fd, "r");
    if (stream == nullptr) {
        ::close(fd);
        platform::wait_for_child(pid);
        return nullptr;
    }
    OpenChildren& table = open_children();
    std::lock_guard<std::mutex> lock(table.mu);
    table.pids[stream] = pid;
    return stream;
}

int my_pclose_wait(FILE* stream) {
    if (stream == nullptr) return -1;
    pid_t pid = -1;
    {
        OpenChildren& table = open_children();
        std::lock_guard<std::mutex> lock(table.mu);
        auto it = table.pids.find(stream);
        if (it == table.pids.end()) return -1;
        pid = it->second;
        table.pids.erase(it);
    }
    std::fclose(stream);
    return platform::wait_for_child(pid);
}

int my_system(const char* command_line) {
    if (command_line == nullptr) return -1;
    std::vector<std::string> args = split_command_line(command_line);
    if (args.empty()) return -1;
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    FILE* stream = my_popen(argv.data(), "w", 0);
    if (stream == nullptr) return -1;
    return my_pclose_wait(stream);
}
