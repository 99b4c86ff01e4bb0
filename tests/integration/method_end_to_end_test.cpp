// One command through the test daemon for each authentication method, the
// daemon requiring that method alone: the real client with the method's own
// settings, the daemon in a child process with its side of them (a pool
// password, certificates made for the run, a keytab of a
// realm the test runs, an NTLM user file), and the user and method the
// daemon saw.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "integration/kerberos_realm.h"
#include "integration/recording_proxy.h"
#include "integration/test_daemon_process.h"
#include "peers/test_daemon.h"
#include "platform/identity.h"
#include "platform/ntlm_auth.h"
#include "platform/test_dir.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/sinful.h"
#include "varkel_io/security/authentication.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_io/security/store_cred.h"
#include "varkel_io/security/test_kdc.h"
#include "varkel_io/security/test_pki.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/identity/uids.h"
#include "varkel_utils/log/error_stack.h"
#include "varkel_utils/log/log_capture.h"

namespace {

class MethodEndToEndTest : public TestDaemonTest {
protected:
    void SetUp() override {
        TestDaemonTest::SetUp();
        param_table_set("SEC_DEFAULT_ENCRYPTION", "OPTIONAL");
        param_table_set("SEC_DEFAULT_INTEGRITY", "OPTIONAL");
    }
    // What a method's set-up changed in the process, undone even when the
    // test stopped half-way.
    void TearDown() override {
        for (const char* name : {"VARKEL_PLATFORM_DIR", "KRB5CCNAME", "KRB5_CONFIG", "KRB5_KDC_PROFILE",
                                 "KRB5RCACHETYPE", "KRB5RCACHEDIR"})
            unsetenv(name);
        platform::reset_ntlm_user_file();
        platform::reset_process_identity();
        uids_reset_for_testing();
        TestDaemonTest::TearDown();
    }

    // The daemon requiring `method` alone, with its settings after.
    std::unique_ptr<TestDaemon> start_with(const std::string& method, const std::vector<std::string>& settings) {
        std::vector<std::string> all = {"SEC_DEFAULT_AUTHENTICATION=REQUIRED",
                                        "SEC_DEFAULT_AUTHENTICATION_METHODS=" + method,
                                        "SEC_DEFAULT_ENCRYPTION=OPTIONAL", "SEC_DEFAULT_INTEGRITY=OPTIONAL",
                                        "TOOL_DEBUG=D_SECURITY D_COMMAND D_FULLDEBUG D_DAEMONCORE"};
        all.insert(all.end(), settings.begin(), settings.end());
        return start_daemon(all);
    }

    // TEST_MAPPED_USER with the client's `methods`: the user the daemon
    // answers, or "error: ..." with the client's errors.
    static std::string mapped_user(const TestDaemon& daemon, const std::string& methods) {
        return mapped_user(daemon.contact(), methods);
    }
    static std::string mapped_user(const std::string& contact, const std::string& methods) {
        param_table_set("SEC_DEFAULT_AUTHENTICATION_METHODS", methods.c_str());
        ReliSock sock;
        sock.timeout(20);
        if (sock.connect(contact.c_str(), 0, false) != 1) return "error: no connection";
        ErrorStack errors;
        SecMan secman;
        if (secman.startCommand(TEST_MAPPED_USER, &sock, false, &errors) != StartCommandDone)
            return "error: " + errors.joinedText();
        std::string user;
        sock.encode();
        sock.end_of_message();
        sock.decode();
        if (!sock.code(user)) return "error: no answer";
        return user;
    }

    // The same in a child that leaves root first, as a user's tool runs.
    static std::string mapped_user_as_nobody(const TestDaemon& daemon, const std::string& methods) {
        return mapped_user_as_nobody(daemon.contact(), methods);
    }
    static std::string mapped_user_as_nobody(const std::string& contact, const std::string& methods) {
        int fds[2];
        if (pipe(fds) != 0) return "error: no pipe";
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            std::string user = "error: cannot leave root";
            if (setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0)
                user = mapped_user(contact, methods);
            ssize_t written = write(fds[1], user.data(), user.size());
            _exit(written == static_cast<ssize_t>(user.size()) ? 0 : 1);
        }
        close(fds[1]);
        std::string user;
        char buffer[512];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) user.append(buffer, static_cast<size_t>(n));
        close(fds[0]);
        waitpid(pid, nullptr, 0);
        return user;
    }

    // The command ran for `user` after the daemon authenticated with `method`.
    static void expect_served(const TestDaemon& daemon, const std::string& answer, const std::string& user,
                              const std::string& method) {
        EXPECT_EQ(answer, user) << daemon.log();
        EXPECT_TRUE(daemon.logs("DAEMONCORE: AuthenticateFinish(1, " + method + ")")) << daemon.log();
        EXPECT_TRUE(daemon.logs("PERMISSION GRANTED to " + user + " from host ")) << daemon.log();
        EXPECT_TRUE(daemon.logs("Calling HandleReq <answer_user>")) << daemon.log();
    }

    // A realm of the test's own in the folder "krb5", alice's credential
    // cache made and named, and the daemon requiring Kerberos with the
    // realm's keytab; null (the test failed) otherwise.  With a replay
    // cache, the daemon keeps it in a private folder of the realm's
    // (unless the settings name another).
    std::unique_ptr<TestDaemon> start_kerberos_daemon(TestKdc& kdc, const std::vector<std::string>& settings = {},
                                                      bool replay_cache = false) {
        // The child that leaves root reaches the realm's files and the log.
        chmod(path("").c_str(), 0755);
        chmod(path("ToolLog").c_str(), 0666);
        std::vector<std::string> all;
        if (!make_kerberos_realm(kdc, path("krb5"), all, replay_cache)) return nullptr;
        all.insert(all.end(), settings.begin(), settings.end());
        auto daemon = start_with("KERBEROS", all);
        use_kerberos_client(kdc);
        return daemon;
    }
};

TEST_F(MethodEndToEndTest, ClaimToBe) {
    auto daemon = start_with("CLAIMTOBE", {});
    param_table_set("SEC_CLAIMTOBE_USER", "alice");
    // The claimed name stands without a domain.
    expect_served(*daemon, mapped_user(*daemon, "CLAIMTOBE"), "alice", "CLAIMTOBE");
}

// The daemon names the peer with the fixed anonymous identity.
TEST_F(MethodEndToEndTest, Anonymous) {
    auto daemon = start_with("ANONYMOUS", {});
    expect_served(*daemon, mapped_user(*daemon, "ANONYMOUS"), "VARKEL_ANONYMOUS_USER", "ANONYMOUS");
}

// Both ends read the pool password from the same protected store.
TEST_F(MethodEndToEndTest, PoolPassword) {
    TestDir store;
    setenv("VARKEL_PLATFORM_DIR", store.path().c_str(), 1);
    // Storing it takes the local system account, which may switch identities.
    platform::set_process_identity({"SYSTEM", "NT AUTHORITY", platform::kLocalSystemSid});
    uids_reset_for_testing();
    ASSERT_TRUE(allow_id_switching());
    ASSERT_EQ(serviceCredentialStore("varkel_pool@uid.example", "the pool's word", STORE_MODE_ADD), CRED_SUCCESS);
    uids_reset_for_testing();
    platform::reset_process_identity();
    auto daemon = start_with("PASSWORD", {});
    expect_served(*daemon, mapped_user(*daemon, "PASSWORD"), "varkel_pool@uid.example", "PASSWORD");
}

// Certificates made for the run; the map names the client's subject.
TEST_F(MethodEndToEndTest, Ssl) {
    TestPki pki;
    pki.dir = path("pki");
    mkdir(pki.dir.c_str(), 0700);
    ASSERT_TRUE(pki.make_all()) << "openssl failed; see " << pki.path("openssl.log");
    std::ofstream(path("certmap")) << "SSL \"/O=Varkel Test/CN=alice\" alice\n";
    auto daemon = start_with(
        "SSL", {"AUTH_SSL_SERVER_CAFILE=" + pki.path("ca.pem"), "AUTH_SSL_SERVER_CERTFILE=" + pki.path("server.pem"),
                "AUTH_SSL_SERVER_KEYFILE=" + pki.path("server.key"), "CERTIFICATE_MAPFILE=" + path("certmap")});
    param_table_set("AUTH_SSL_CLIENT_CAFILE", pki.path("ca.pem").c_str());
    param_table_set("AUTH_SSL_CLIENT_CERTFILE", pki.path("client.pem").c_str());
    param_table_set("AUTH_SSL_CLIENT_KEYFILE", pki.path("client.key").c_str());
    expect_served(*daemon, mapped_user(*daemon, "SSL"), "alice@uid.example", "SSL");
}

// A realm of the test's own: the daemon takes its keytab, the client (not
// root) its user's credential cache.
TEST_F(MethodEndToEndTest, Kerberos) {
    std::string missing;
    if (!TestKdc::installed(missing)) GTEST_SKIP() << "the Kerberos KDC programs are not installed (" << missing << ")";
    TestKdc kdc;
    auto daemon = start_kerberos_daemon(kdc);
    ASSERT_TRUE(daemon);
    expect_served(*daemon, mapped_user_as_nobody(*daemon, "KERBEROS"), "alice@varkel.test", "KERBEROS");
}

// A first Kerberos connection recorded on the path and sent again, as it
// was and with its command rewritten (TEST_MAPPED_USER into
// TEST_ECHO_RECORD): the daemon's replay cache refuses the authenticator
// both times, and nothing runs again.
TEST_F(MethodEndToEndTest, KerberosFirstConnectionSentAgainRunsNothing) {
    SKIP_CHILD_FORKED_BESIDE_A_PROXY();
    std::string missing;
    if (!TestKdc::installed(missing)) GTEST_SKIP() << "the Kerberos KDC programs are not installed (" << missing << ")";
    TestKdc kdc;
    auto daemon = start_kerberos_daemon(kdc, {"SEC_DEFAULT_INTEGRITY=REQUIRED"}, true);
    ASSERT_TRUE(daemon);
    const int port = Sinful(daemon->contact().c_str()).portNumber();
    RecordingProxy proxy(port);
    expect_served(*daemon, mapped_user_as_nobody(proxy.contact(), "KERBEROS"), "alice@varkel.test", "KERBEROS");
    std::string first;
    ASSERT_TRUE(proxy.sent_by(0, first));
    std::string rewritten = first;
    const size_t at = rewritten.find(std::to_string(TEST_MAPPED_USER));
    ASSERT_NE(at, std::string::npos);
    rewritten.replace(at, 5, std::to_string(TEST_ECHO_RECORD));

    for (const std::string* bytes : {&first, &rewritten}) RecordingProxy::replay(port, *bytes);
    // Each replay has ended: the daemon closed it, after any handler.
    EXPECT_EQ(daemon->occurrences("Calling HandleReq <answer_user>"), 1) << daemon->log();
    EXPECT_EQ(daemon->occurrences("Calling HandleReq <echo_record>"), 0) << daemon->log();
    EXPECT_TRUE(daemon->logs("Kerberos server authentication error:Request is a replay", 2)) << daemon->log();
}

// The library's default place for the replay cache is a directory every
// account may write: another account's file of that name there changes
// nothing, as the daemon keeps its cache by name in a directory only it may
// write.  A directory for the cache that another account could tamper
// with is refused, logged, and no one authenticates.
TEST_F(MethodEndToEndTest, KerberosReplayCacheLivesWhereOnlyTheDaemonWrites) {
    std::string missing;
    if (!TestKdc::installed(missing)) GTEST_SKIP() << "the Kerberos KDC programs are not installed (" << missing << ")";
    const uid_t nobody = 65534;
    const std::string shared = path("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string planted = shared + "/krb5_" + std::to_string(geteuid()) + ".rcache2";
    ASSERT_EQ(mkdir(planted.c_str(), 0700), 0);
    ASSERT_EQ(chown(planted.c_str(), nobody, nobody), 0);
    setenv("KRB5RCACHEDIR", shared.c_str(), 1);
    TestKdc kdc;
    auto daemon = start_kerberos_daemon(kdc, {}, true);
    ASSERT_TRUE(daemon);
    expect_served(*daemon, mapped_user_as_nobody(*daemon, "KERBEROS"), "alice@varkel.test", "KERBEROS");

    struct Case {
        const char* what;
        std::string dir;
    };
    const std::string others = path("others"), sticky = path("sticky"), foreign = path("foreign"),
                      linked = path("linked");
    for (const std::string& dir : {others, sticky, foreign}) ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(others.c_str(), 0777), 0);
    ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
    ASSERT_EQ(chown(foreign.c_str(), nobody, nobody), 0);
    ASSERT_EQ(symlink(path("krb5/replay").c_str(), linked.c_str()), 0);
    const Case cases[] = {
        {"writable by others", others},
        {"writable by others, sticky", sticky},
        {"owned by another account", foreign},
        {"a link to a private directory", linked},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string principal = "host/server.varkel.test@VARKEL.TEST";
        auto refusing = start_daemon_in(
            path("refusing" + std::to_string(n++)),
            {"SEC_DEFAULT_AUTHENTICATION=REQUIRED", "SEC_DEFAULT_AUTHENTICATION_METHODS=KERBEROS",
             "UID_DOMAIN=uid.example", "KERBEROS_SERVER_PRINCIPAL=" + principal,
             "KERBEROS_SERVER_KEYTAB=" + kdc.path("server.keytab"), "KERBEROS_REPLAY_CACHE_DIR=" + c.dir});
        EXPECT_EQ(mapped_user_as_nobody(*refusing, "KERBEROS").rfind("error: ", 0), 0u) << refusing->log();
        EXPECT_TRUE(refusing->logs("KERBEROS: cannot keep the replay cache in \"" + c.dir + "\"")) << refusing->log();
        EXPECT_EQ(refusing->occurrences("Calling HandleReq <answer_user>"), 0) << refusing->log();
    }
}

// The mechanism's user file, named in the environment the daemon inherits,
// serves the daemon's acceptor and the client's initiator, which runs as
// alice of TESTDOM.
TEST_F(MethodEndToEndTest, Ntsspi) {
    const std::string users = path("ntlm-users");
    ASSERT_EQ(platform::ntlm_user_file_put(users, "TESTDOM", "alice", "s3cret"), 0);
    platform::set_ntlm_user_file(users);
    platform::set_process_identity({"alice", "TESTDOM", ""});
    std::string why;
    if (!platform::ntlm_can_start(platform::NtlmRole::kInitiator, "alice", "TESTDOM", &why))
        GTEST_SKIP() << "the NTLM mechanism cannot start: " << why;
    auto daemon = start_with("NTSSPI", {});
    expect_served(*daemon, mapped_user(*daemon, "NTSSPI"), "alice@testdom", "NTSSPI");
}

}  // namespace
