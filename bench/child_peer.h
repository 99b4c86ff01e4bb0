// What the benchmarks that run test peers as child processes share:
// starting a program from an argument vector and ending it; the files it
// writes are read with the integration tests' read_text.
#ifndef BENCH_CHILD_PEER_H
#define BENCH_CHILD_PEER_H

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "integration/read_text.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf_setup.h"

// The client side of a test daemon with the claim-to-be profile, on
// loopback.  As the Python module does at import, log messages are
// filtered from now on instead of held back for a log set-up that never
// comes.
inline void configure_claimtobe_client() {
    mark_debug_log_configured();
    param_table_set("IPV4_ADDRESS", "127.0.0.1");
    param_table_set("UID_DOMAIN", "uid.example");
    param_table_set("SEC_CLAIMTOBE_USER", "alice");
    param_table_set("SEC_DEFAULT_AUTHENTICATION_METHODS", "CLAIMTOBE");
    param_table_set("SEC_DEFAULT_CRYPTO_METHODS", "BLOWFISH");
}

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

// The test daemon program started once with the given settings in a
// scratch directory of its own; its contact string comes from its address
// file (empty when it wrote none in ten seconds).
class TestDaemonChild {
public:
    TestDaemonChild(const char* program, const std::vector<std::string>& settings) {
        char pattern[] = "/tmp/varkel-bench-XXXXXX";
        if (!mkdtemp(pattern)) return;
        dir_ = pattern;
        const std::string address_file = dir_ + "/address";
        std::vector<std::string> args = {program, address_file};
        args.insert(args.end(), settings.begin(), settings.end());
        pid_ = run_child(args);
        contact_ = wait_for_contact(address_file);
    }
    ~TestDaemonChild() {
        stop_child(pid_);
        if (!dir_.empty()) {
            unlink((dir_ + "/address").c_str());
            rmdir(dir_.c_str());
        }
    }
    TestDaemonChild(const TestDaemonChild&) = delete;
    TestDaemonChild& operator=(const TestDaemonChild&) = delete;
    const std::string& contact() const { return contact_; }
    pid_t pid() const { return pid_; }

private:
    std::string dir_;
    std::string contact_;
    pid_t pid_ = -1;
};

#endif
