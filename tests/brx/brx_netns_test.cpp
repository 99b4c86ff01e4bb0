// The broker across network namespaces the test makes for itself: the
// client (this process) and the broker in one, the target in another, and
// a routing rule in the client's that leaves the target's command port
// unreachable.  The target's own connections (to the broker, and back to
// the client) still get through, so the client reaches it only through the
// broker.  Skipped where namespaces cannot be made (not root, no `ip`).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "brx/brx_client.h"
#include "integration/test_daemon_process.h"
#include "peers/test_daemon.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/sinful.h"
#include "varkel_io/messaging/stream_routes.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/net/host_identity.h"

namespace {

// Runs /usr/sbin/ip with the arguments, quietly; whether it succeeded.
bool ip(std::vector<std::string> args) {
    // The path goes in before the pointers are taken, because a later insert could move the
    // strings and leave argv dangling.
    args.insert(args.begin(), "/usr/sbin/ip");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv.data());
        // Reached only when execv fails. The status 127 makes the parent return false, and _exit
        // skips the exit handlers copied from the test process.
        _exit(127);
    }
    int status = 0;
    // The pid test comes first because waitpid(-1) after a failed fork would wait for some other
    // child.
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Builds the two namespaces, joined by a veth pair, and leaves the test's thread in the client's.
// Daemons started from there inherit whichever namespace the thread is in at that moment.
class BrokerNamespaceTest : public TestDaemonTest {
protected:
    void SetUp() override {
        TestDaemonTest::SetUp();
        // The pid keeps concurrent runs apart and the interface names short: "vkc" and a
        // seven-digit pid make 10 characters, within Linux's limit of 15.
        const std::string tag = std::to_string(getpid());
        client_ns_ = "vkbrxc" + tag;
        target_ns_ = "vkbrxt" + tag;
        // Opened before any switch, since this descriptor is the way back in TearDown.
        home_ = open("/proc/self/ns/net", O_RDONLY);
        if (geteuid() != 0 || access("/usr/sbin/ip", X_OK) != 0 || !ip({"netns", "add", client_ns_})) {
            GTEST_SKIP() << "this process may not make network namespaces";
        }
        // Set before the remaining steps, so a failed assertion below still has TearDown delete
        // what was made.
        made_ = true;
        ASSERT_TRUE(ip({"netns", "add", target_ns_}));
        const std::string c_if = "vkc" + tag, t_if = "vkt" + tag;
        ASSERT_TRUE(
            ip({"link", "add", c_if, "netns", client_ns_, "type", "veth", "peer", "name", t_if, "netns", target_ns_}));
        ASSERT_TRUE(ip({"-n", client_ns_, "addr", "add", "10.201.0.1/24", "dev", c_if}));
        ASSERT_TRUE(ip({"-n", target_ns_, "addr", "add", "10.201.0.2/24", "dev", t_if}));
        // Interfaces in a new namespace start down, loopback included.
        for (const auto& [ns, dev] : {std::pair{client_ns_, c_if},
                                      {client_ns_, std::string("lo")},
                                      {target_ns_, t_if},
                                      {target_ns_, std::string("lo")}}) {
            ASSERT_TRUE(ip({"-n", ns, "link", "set", dev, "up"}));
        }
        ASSERT_TRUE(enter(client_ns_));
        param_table_set("SEC_CLAIMTOBE_USER", "alice");
        param_table_set("SEC_DEFAULT_AUTHENTICATION_METHODS", "CLAIMTOBE");
        param_table_set("USE_SHARED_PORT", "false");
        param_table_set("IPV4_ADDRESS", "10.201.0.1");
        param_table_set("ENABLE_IPV6", "false");
        // This process's addresses are those of the client's namespace now.
        reset_local_hostname();
        install_broker_client_route();
    }
    // googletest calls this even after a skip or a failed SetUp, hence the checks on home_ and
    // made_.
    void TearDown() override {
        reset_stream_route_services();
        if (home_ >= 0) {
            setns(home_, CLONE_NEWNET);
            close(home_);
        }
        // Follows the return home, so that the host's addresses are looked up there and not in the
        // client's namespace.
        reset_local_hostname();
        if (made_) {
            ip({"netns", "del", client_ns_});
            ip({"netns", "del", target_ns_});
        }
        TestDaemonTest::TearDown();
    }
    // setns moves only the calling thread. The descriptor can be closed afterwards, as membership
    // does not depend on it.
    static bool enter(const std::string& ns) {
        const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY);
        const bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) close(fd);
        return ok;
    }
    std::unique_ptr<TestDaemon> start(const std::string& name, const std::string& address,
                                      std::vector<std::string> settings) {
        const std::string dir = path(name);
        mkdir(dir.c_str(), 0700);
        settings.insert(settings.begin(),
                        {"TEST_DAEMON_PROFILE=open", "UID_DOMAIN=uid.example", "ALLOW_READ=*", "ALLOW_DAEMON=*",
                         "SPOOL=" + dir, "IPV4_ADDRESS=" + address, "ENABLE_IPV6=false",
                         "TEST_DAEMON_DEBUG=D_SECURITY D_COMMAND D_FULLDEBUG D_NETWORK"});
        return std::make_unique<TestDaemon>(dir, settings);
    }
    // Whether a DC_NOP command can be sent to the contact. No reply is read, and the two-second
    // timeout bounds the wait on an address that does not answer.
    static bool nop(const std::string& contact) {
        ReliSock sock;
        sock.timeout(2);
        sock.set_exact_connect_timeout(true);
        if (sock.connect(contact.c_str(), 0, false) != 1) return false;
        ErrorStack stack;
        SecMan secman;
        if (secman.startCommand(DC_NOP, &sock, false, &stack, 0) != StartCommandDone) return false;
        sock.encode();
        return sock.end_of_message();
    }

    std::string client_ns_, target_ns_;
    int home_ = -1;
    bool made_ = false;
};

TEST_F(BrokerNamespaceTest, TargetUnreachableDirectlyIsReachedThroughTheBroker) {
    auto broker = start("broker", "10.201.0.1", {"TEST_DAEMON_BROKER=true"});
    ASSERT_FALSE(broker->contact().empty());
    // The target starts in its own namespace (the child inherits this
    // thread's), then this process goes back to the client's.
    ASSERT_TRUE(enter(target_ns_));
    auto target = start("target", "10.201.0.2", {"BRX_ADDRESS=" + broker->contact()});
    ASSERT_TRUE(enter(client_ns_));
    ASSERT_FALSE(target->contact().empty());
    ASSERT_TRUE(target->logs("BRXListener: registered with BRX server"));
    Sinful plain(target->contact().c_str());
    // The control: a direct command works before the rule is added, so the failure after it comes
    // from the rule.
    ASSERT_TRUE(nop(target->contact())) << "the namespaces do not connect";
    // Priority 100 is consulted before the main table's 32766. Only TCP to the command port
    // matches, so traffic to the target's other ports still passes.
    ASSERT_TRUE(ip({"-n", client_ns_, "rule", "add", "priority", "100", "to", "10.201.0.2", "ipproto", "tcp", "dport",
                    plain.portText(), "unreachable"}));

    EXPECT_FALSE(nop(target->contact())) << "the target answered directly";
    std::smatch m;
    // Kept in a named string because the match holds iterators into it.
    const std::string log = target->log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("registered with BRX server \\S+ as brxid (\\S+)")));
    // Address and port stay as they were in the failed attempt; only the broker contact is new.
    plain.setBrokerContact(m[1].str().c_str());
    EXPECT_TRUE(nop(plain.asText()));
    // Shows that the success came from the target connecting back, not from a direct connection.
    EXPECT_TRUE(target->logs("BRXListener: created reversed connection"));
}

}  // namespace
