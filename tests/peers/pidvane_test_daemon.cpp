// A process-family daemon for tests: the program a proxy starts.  It takes
// the daemon's command line (-A pipe, -L log, -R log limit, -S snapshot
// interval, -D, -K soft-kill program, -I GLExec kill helper, program,
// retries, delay), listens at the -A pipe, closes its standard error when
// ready and serves requests through PidvanePeer until told to quit.
//
// Knobs come from the environment:
//   PIDVANE_TEST_RECORD    a file: "arg <text>" per argument, then
//                          "req <hex bytes>" per request
//   PIDVANE_TEST_PIPE_DIR  the run directory of named pipes
//   PIDVANE_TEST_ERROR     written to standard error, then exit 1
//   PIDVANE_TEST_STALL     never get ready (keep standard error open)
//   PIDVANE_TEST_RESULTS   comma-separated result codes answered first
//   PIDVANE_TEST_DIE_AFTER exit after this many requests
//   PIDVANE_TEST_SHORT     cut every reply after two bytes
//   PIDVANE_TEST_ONCE      a file read and removed at start: "error <text>"
//                          "stall" or "short" act as the knobs above, once
// The daemon ends with the process that started it.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "peers/pidvane_peer.h"
#include "varkel_utils/strings/stl_string_utils.h"

namespace {

constexpr int32_t kQuitRequest = 14;

void record(const std::string& line) {
    const char* file = getenv("PIDVANE_TEST_RECORD");
    if (!file) return;
    int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = line + "\n";
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
}

int fail(const char* text) {
    ssize_t ignored = write(2, text, strlen(text));
    (void)ignored;
    return 1;
}

// The one-shot knob's text, the file removed; empty when there is none.
std::string take_once() {
    const char* file = getenv("PIDVANE_TEST_ONCE");
    if (!file) return std::string();
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    char buffer[512];
    ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    unlink(file);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    for (int i = 0; i < argc; ++i) record(std::string("arg ") + argv[i]);
    const std::string once = take_once();
    if (once.rfind("error ", 0) == 0) return fail(once.substr(6).c_str());
    const char* address = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-A") == 0 && i + 1 < argc) address = argv[++i];
    }
    if (const char* error = getenv("PIDVANE_TEST_ERROR")) return fail(error);
    if (!address) return fail("no -A pipe given");
    const char* dir = getenv("PIDVANE_TEST_PIPE_DIR");
    const std::string path = platform::local_pipe_path(address, dir ? dir : "");
    int listen_fd = platform::local_pipe_listen(path, 16);
    if (listen_fd < 0) return fail("cannot listen at the pipe");
    if (getenv("PIDVANE_TEST_STALL") || once == "stall") {
        for (;;) pause();
    }

    PidvanePeer peer;
    if (const char* results = getenv("PIDVANE_TEST_RESULTS")) {
        for (const char* p = results; *p;) {
            peer.knobs.results.push_back(static_cast<int32_t>(strtol(p, const_cast<char**>(&p), 10)));
            if (*p == ',')
                ++p;
            else if (*p)
                break;
        }
    }
    if (const char* n = getenv("PIDVANE_TEST_DIE_AFTER")) peer.knobs.die_after = atoi(n);
    peer.knobs.short_replies = getenv("PIDVANE_TEST_SHORT") != nullptr || once == "short";

    peer.on_request = [&path](const std::string& request) {
        record("req " + hex_text(reinterpret_cast<const unsigned char*>(request.data()), request.size(), false));
        // A quit removes the pipe before it is answered: once answered, the
        // proxy may start a successor at the same address, whose pipe a
        // later removal would take away.
        if (PidvanePeer::get_i32(request, 0) == kQuitRequest) unlink(path.c_str());
    };

    // Ready: the proxy reads the end of our standard error.
    close(2);
    bool going = true;
    while (going) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) going = peer.serve(fd);
    }
    // A death (die-after) leaves the pipe stale.
    return 0;
}
