// The piped start over the platform layer's child processes.  The streams
// still open are kept in one table (stream -> pid) under a mutex, so
// my_pclose_wait can find its child from any thread.
#include "varkel_utils/daemon/my_popen.h"

#include <cstring>
#include <map>
#include <mutex>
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

}  // namespace

FILE* my_popen(const char* const* argv, const char* mode, int /*flag*/) {
    if (argv == nullptr || argv[0] == nullptr || mode == nullptr) return nullptr;
    platform::PipeDirection direction;
    const char* stream_mode;
    if (mode[0] == 'w') {
        direction = platform::PipeDirection::kToChild;
        stream_mode = "w";
    } else if (mode[0] == 'r') {
        direction = platform::PipeDirection::kFromChild;
        stream_mode = "r";
    } else {
        return nullptr;
    }
    pid_t pid = -1;
    int fd = -1;
    if (!platform::spawn_with_pipe(argv, direction, &pid, &fd)) return nullptr;
    FILE* stream = ::fdopen(fd, stream_mode);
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
