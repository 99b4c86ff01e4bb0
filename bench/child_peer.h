// What the benchmarks that run test peers as child processes share:
// starting a program from an argument vector and ending it; the files it
// writes are read with the integration tests' read_text.
#ifndef BENCH_CHILD_PEER_H
#define BENCH_CHILD_PEER_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "integration/read_text.h"

inline pid_t run_child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// The contact string a daemon writes as the first line of its address file,
// once the file is there (real time, at most 10 s); "" when it never is.
inline std::string wait_for_contact(const std::string& address_file) {
    for (int i = 0; i < 1000; ++i) {
        const std::string text = read_text(address_file);
        if (text.find('\n') != std::string::npos) return text.substr(0, text.find('\n'));
        usleep(10000);
    }
    return "";
}

inline void stop_child(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

#endif
