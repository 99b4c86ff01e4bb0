// The test daemon run as a child process for the integration tests: started
// with settings, its contact read from the address file it wrote (never one
// an earlier daemon left), its debug log read back, and killed and reaped
// with the object or by stop(), which keeps its port refusing; and the
// fixture that starts it with the client's process state made fresh.
#ifndef TESTS_INTEGRATION_TEST_DAEMON_PROCESS_H
#define TESTS_INTEGRATION_TEST_DAEMON_PROCESS_H

#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "integration/read_text.h"
#include "peers/own_children.h"
#include "varkel_io/messaging/sinful.h"
#include "varkel_io/security/authentication.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/log_capture.h"

class TestDaemon {
public:
    // descriptor_limit: when not 0, the daemon's open-file limit.
    TestDaemon(const std::string& dir, const std::vector<std::string>& settings, rlim_t descriptor_limit = 0)
        : address_file_(dir + "/address"), log_(dir + "/daemon.log") {
        std::vector<std::string> args = {VARKEL_TEST_DAEMON_PROGRAM, address_file_, "TEST_DAEMON_LOG=" + log_,
                                         "TOOL_DEBUG=D_SECURITY D_COMMAND D_FULLDEBUG", "IPV4_ADDRESS=127.0.0.1"};
        args.insert(args.end(), settings.begin(), settings.end());
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        // Each daemon's log starts empty: lines of an earlier daemon at this
        // path would answer logs() for this one.  Likewise the address file:
        // one an earlier (killed) daemon left would pass for this one's
        // before it wrote its own.
        unlink(log_.c_str());
        unlink(address_file_.c_str());
        pid_ = fork();
        if (pid_ == 0) {
            if (descriptor_limit != 0) {
                struct rlimit limit {
                    descriptor_limit, descriptor_limit
                };
                if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        // Real time: the child starts at its own pace.
        for (int i = 0; i < 6000 && contact_.empty(); ++i) {
            std::string text = read_text(address_file_);
            if (text.find('\n') != std::string::npos) contact_ = text.substr(0, text.find('\n'));
            if (contact_.empty()) usleep(10000);
        }
    }
    ~TestDaemon() {
        end();
        if (held_ >= 0) close(held_);
    }
    // Kills and reaps the daemon, and holds its TCP port, bound and never
    // listening, until this object ends: a client that tries the contact is
    // refused, and no other process takes the port meanwhile.  Address
    // reuse lets the bind pass the daemon's connections in TIME_WAIT.
    bool stop() {
        end();
        held_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(held_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(Sinful(contact_.c_str()).portNumber()));
        return held_ >= 0 && bind(held_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    const std::string& contact() const { return contact_; }
    int pid() const { return pid_; }
    std::string log() const { return read_text(log_); }
    // Waits (real time, at most 60 s: only a fault takes that long, a loaded
    // machine under the sanitizers does not) for the line to reach the
    // daemon's log, `times` times over.
    bool logs(const std::string& line, int times = 1) const {
        for (int i = 0; i < 6000; ++i) {
            if (occurrences(line) >= times) return true;
            usleep(10000);
        }
        return false;
    }
    int occurrences(const std::string& line) const {
        const std::string text = log();
        int count = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
        return count;
    }

private:
    // A framework of the test may have reaped the daemon already.
    void end() {
        if (pid_ > 0) end_own_children({pid_});
        pid_ = -1;
    }

    std::string address_file_;
    std::string log_;
    std::string contact_;
    int pid_ = -1;
    int held_ = -1;
};

// Real time, loopback, uid.example on both ends, and no security state left
// from an earlier test.
class TestDaemonTest : public LoggedTest {
protected:
    const char* extra_flags() const override { return "D_SECURITY D_FULLDEBUG"; }
    void SetUp() override {
        LoggedTest::SetUp();
        set_clock_services(system_clock_services());
        unsetenv("VARKEL_PARENT_ID");
        SecMan::resetProcessStateForTests();
        param_table_set("IPV4_ADDRESS", "127.0.0.1");
        param_table_set("UID_DOMAIN", "uid.example");
        Authentication::mark_map_file_stale();
    }
    void TearDown() override {
        SecMan::resetProcessStateForTests();
        LoggedTest::TearDown();
    }
    // This process as a claim-to-be client of the user, with Blowfish.
    static void claim_to_be(const char* user) {
        param_table_set("SEC_CLAIMTOBE_USER", user);
        param_table_set("SEC_DEFAULT_AUTHENTICATION_METHODS", "CLAIMTOBE");
        param_table_set("SEC_DEFAULT_CRYPTO_METHODS", "BLOWFISH");
    }
    // The client side of the daemon's claimtobe profile.
    static void use_claimtobe_client() { claim_to_be("alice"); }
    std::unique_ptr<TestDaemon> start_daemon(std::vector<std::string> settings) {
        settings.push_back("UID_DOMAIN=uid.example");
        return start_daemon_in(path("d"), settings);
    }
    // A test that starts one daemon after another gives each a folder of
    // its own (start_daemon_in(path("d" + n))): an address file an earlier
    // one left never passes for the new one's.
    std::unique_ptr<TestDaemon> start_daemon_in(const std::string& folder, const std::vector<std::string>& settings,
                                                rlim_t descriptor_limit = 0) {
        mkdir(folder.c_str(), 0700);
        auto daemon = std::make_unique<TestDaemon>(folder, settings, descriptor_limit);
        // An earlier daemon of this test may have had the port the kernel
        // just gave this one: a session cached with it would be offered to
        // this one, which knows nothing of it.
        SecMan::forgetAllSessions();
        EXPECT_FALSE(daemon->contact().empty()) << "the test daemon wrote no address file";
        return daemon;
    }
};

#endif
