// A party on the path between the real client and the test daemon, for
// each method that makes a session key (pool password, SSL with
// certificates made for the run, Kerberos in a realm of the test's own,
// whose client leaves root as a user's tool runs) and with integrity and
// encryption
// PREFERRED and REQUIRED on both ends: messages a resumed connection sent
// after its proof, spliced into a later connection after that one's fresh
// proof; two messages swapped; one repeated; a message's last packet left
// out; the client's request and the daemon's reply rewritten.  Each attack
// gets the connection closed, the daemon stores nothing it should not, and
// the client is told its command failed.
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
#include "integration/path_attacker.h"
#include "integration/recording_proxy.h"
#include "integration/test_daemon_process.h"
#include "peers/test_daemon.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/sinful.h"
#include "varkel_io/security/sec_man.h"
#include "varkel_io/security/test_pki.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/error_stack.h"

namespace {

const char kStored[] = "test daemon: stored ";

// TEST_STORE_VALUES with the values, one a message: the count the daemon
// answers, or -1 with the client's errors in *errors.
int store_values(const std::string& contact, const std::vector<std::string>& values, std::string* errors) {
    ReliSock sock;
    sock.timeout(20);
    if (sock.connect(contact.c_str(), 0, false) != 1) return -1;
    ErrorStack stack;
    SecMan secman;
    if (secman.startCommand(TEST_STORE_VALUES, &sock, false, &stack) != StartCommandDone) {
        *errors = stack.joinedText();
        return -1;
    }
    sock.encode();
    for (std::string value : values) {
        if (!sock.code(value) || !sock.end_of_message()) return -1;
    }
    std::string end;
    if (!sock.code(end) || !sock.end_of_message()) return -1;
    int count = -1;
    sock.decode();
    return sock.code(count) ? count : -1;
}

struct Attack {
    const char* what;
    PathAttack attack;
    // What the attacked connection's client sends.
    std::vector<std::string> values;
    // Rewrites: the text on the path and what it becomes, under PREFERRED
    // and under REQUIRED.
    const char* preferred_from;
    const char* preferred_to;
    const char* required_from;
    const char* required_to;
    // Of the attacked connection's values, how many the daemon may store
    // before the attack reaches it.
    int stored;
    bool rewrites() const { return attack == PathAttack::kRewriteRequest || attack == PathAttack::kRewriteReply; }
    // What the daemon logs when it refuses the attacked connection.
    const char* refusal;
};

const char kDigestRefusal[] = "failed its digest (from another connection, out of order, repeated or cut short?)";
const char kRecordRefusal[] = "the request and reply it saw are not those this daemon saw (rewritten on the path?)";

const Attack kAttacks[] = {
    {"splice after a fresh proof", PathAttack::kSplice, {"Foo=3"}, "", "", "", "", 0, kDigestRefusal},
    {"reorder", PathAttack::kReorder, {"A=1", "B=2"}, "", "", "", "", 0, kDigestRefusal},
    {"duplicate", PathAttack::kDuplicate, {"A=1", "B=2"}, "", "", "", "", 1, kDigestRefusal},
    {"drop the last packet of a message",
     PathAttack::kDropLastPacket,
     {"Long=" + std::string(10000, 'x'), "B=2"},
     "",
     "",
     "",
     "",
     0,
     kDigestRefusal},
    {"rewrite the request",
     PathAttack::kRewriteRequest,
     {"Foo=1"},
     "Encryption = \"PREFERRED\"",
     "Encryption = \"NEVER\"    ",
     "Encryption = \"REQUIRED\"",
     "Encryption = \"OPTIONAL\"",
     0,
     kRecordRefusal},
    {"rewrite the reply",
     PathAttack::kRewriteReply,
     {"Foo=1"},
     "SessionDuration = \"6",
     "SessionDuration = \"9",
     "SessionDuration = \"6",
     "SessionDuration = \"9",
     0,
     kRecordRefusal},
};

// What the client got in one row: the two commands the path let be (on
// new sessions: none), the attacked one, and one more without the path.
struct Answers {
    int made = 1;
    int kept = 1;
    int attacked = 0;
    int after = 0;
};

// The client's side of a row, from a new session.
Answers client_side(const std::string& through_path, const std::string& direct, const Attack& a) {
    Answers got;
    std::string errors;
    SecMan::forgetAllSessions();
    if (!a.rewrites()) {
        got.made = store_values(through_path, {"Made=1"}, &errors);
        got.kept = store_values(through_path, {"Foo=2"}, &errors);
    }
    got.attacked = store_values(through_path, a.values, &errors);
    SecMan::forgetAllSessions();
    got.after = store_values(direct, {"After=1"}, &errors);
    return got;
}

// The same in a child that leaves root first (the answers all -1 when it
// cannot).
Answers client_side_as_nobody(const std::string& through_path, const std::string& direct, const Attack& a) {
    Answers got{-1, -1, -1, -1};
    int fds[2];
    if (pipe(fds) != 0) return got;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Answers child{-1, -1, -1, -1};
        if (setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0)
            child = client_side(through_path, direct, a);
        _exit(write(fds[1], &child, sizeof child) == static_cast<ssize_t>(sizeof child) ? 0 : 1);
    }
    close(fds[1]);
    if (read(fds[0], &got, sizeof got) != static_cast<ssize_t>(sizeof got)) got = Answers{-1, -1, -1, -1};
    close(fds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return got;
}

class PathAttackTest : public TestDaemonTest {
protected:
    void TearDown() override {
        for (const char* name : {"VARKEL_PLATFORM_DIR", "KRB5CCNAME", "KRB5_CONFIG", "KRB5_KDC_PROFILE"})
            unsetenv(name);
        TestDaemonTest::TearDown();
    }

    // Both ends' integrity and encryption at the level.
    static std::vector<std::string> protection(const char* level) {
        param_table_set("SEC_DEFAULT_ENCRYPTION", level);
        param_table_set("SEC_DEFAULT_INTEGRITY", level);
        return {std::string("SEC_DEFAULT_ENCRYPTION=") + level, std::string("SEC_DEFAULT_INTEGRITY=") + level};
    }

    // The pool password, which the daemon stores where the client finds it.
    std::vector<std::string> use_password() {
        const std::string platform = path("platform");
        mkdir(platform.c_str(), 0700);
        setenv("VARKEL_PLATFORM_DIR", platform.c_str(), 1);
        param_table_set("SEC_DEFAULT_AUTHENTICATION_METHODS", "PASSWORD");
        return {"TEST_DAEMON_PROFILE=password", "TEST_DAEMON_POOL_PASSWORD=pool-secret-x"};
    }

    // Certificates made for the run; the map names the client's subject.
    std::vector<std::string> use_ssl() {
        TestPki pki;
        pki.dir = path("pki");
        mkdir(pki.dir.c_str(), 0700);
        EXPECT_TRUE(pki.make_all()) << "openssl failed; see " << pki.path("openssl.log");
        std::ofstream(path("certmap")) << "SSL \"/O=Varkel Test/CN=alice\" alice\n";
        param_table_set("SEC_DEFAULT_AUTHENTICATION_METHODS", "SSL");
        param_table_set("AUTH_SSL_CLIENT_CAFILE", pki.path("ca.pem").c_str());
        param_table_set("AUTH_SSL_CLIENT_CERTFILE", pki.path("client.pem").c_str());
        param_table_set("AUTH_SSL_CLIENT_KEYFILE", pki.path("client.key").c_str());
        return {"SEC_DEFAULT_AUTHENTICATION=REQUIRED",
                "SEC_DEFAULT_AUTHENTICATION_METHODS=SSL",
                "AUTH_SSL_SERVER_CAFILE=" + pki.path("ca.pem"),
                "AUTH_SSL_SERVER_CERTFILE=" + pki.path("server.pem"),
                "AUTH_SSL_SERVER_KEYFILE=" + pki.path("server.key"),
                "CERTIFICATE_MAPFILE=" + path("certmap")};
    }

    // A realm of the test's own; the daemon requires Kerberos, and the
    // client, which leaves root, reaches the realm's files and the log.
    std::vector<std::string> use_kerberos(TestKdc& kdc) {
        chmod(path("").c_str(), 0755);
        chmod(path("ToolLog").c_str(), 0666);
        std::vector<std::string> settings = {"SEC_DEFAULT_AUTHENTICATION=REQUIRED",
                                             "SEC_DEFAULT_AUTHENTICATION_METHODS=KERBEROS"};
        if (!make_kerberos_realm(kdc, path("krb5"), settings)) return {};
        use_kerberos_client(kdc);
        param_table_set("SEC_DEFAULT_AUTHENTICATION_METHODS", "KERBEROS");
        return settings;
    }

    // Every attack against a daemon with the method's and the level's
    // settings, each through a proxy of its own and from a new session.
    void attack_all(const std::vector<std::string>& method_settings, const char* level, bool as_nobody = false) {
        std::vector<std::string> settings = method_settings;
        for (const std::string& setting : protection(level)) settings.push_back(setting);
        settings.push_back("UID_DOMAIN=uid.example");
        auto daemon = start_daemon_in(path(std::string("d-") + level), settings);
        for (const Attack& a : kAttacks) {
            SCOPED_TRACE(std::string(a.what) + ", " + level);
            attack_one(*daemon, a, std::string(level) == "REQUIRED", as_nobody);
        }
    }

    // One attack: the client is told its command failed, the daemon logs
    // why and stores nothing it should not, and the client is served
    // without the path.
    static void attack_one(const TestDaemon& daemon, const Attack& a, bool required, bool as_nobody) {
        const int stored_before = daemon.occurrences(kStored);
        const int refused_before = daemon.occurrences(a.refusal);
        const Answers got = through_attacker(daemon, a, required, as_nobody);
        ASSERT_EQ(got.made, 1) << daemon.log();
        ASSERT_EQ(got.kept, 1) << daemon.log();
        EXPECT_EQ(got.attacked, -1) << daemon.log();
        EXPECT_TRUE(daemon.logs(a.refusal, refused_before + 1)) << daemon.log();
        // The two the path let be, the attacked one's before the attack, and
        // the one without the path.
        const int let_be = a.rewrites() ? 0 : 2;
        EXPECT_EQ(daemon.occurrences(kStored) - stored_before, let_be + a.stored + 1) << daemon.log();
        EXPECT_EQ(got.after, 1) << daemon.log();
    }

    // The row's client through a proxy with the attacker on it; the attack
    // must have been made.
    static Answers through_attacker(const TestDaemon& daemon, const Attack& a, bool required, bool as_nobody) {
        // A rewrite hits the new session's first connection; the others a
        // resumed connection after two the path let be.
        PathAttacker attacker(a.attack, a.rewrites() ? 0 : 2, 1);
        attacker.rewrite(required ? a.required_from : a.preferred_from, required ? a.required_to : a.preferred_to);
        RecordingProxy proxy(Sinful(daemon.contact().c_str()).portNumber());
        proxy.set_tamper(&attacker);
        const Answers got = as_nobody ? client_side_as_nobody(proxy.contact(), daemon.contact(), a)
                                      : client_side(proxy.contact(), daemon.contact(), a);
        EXPECT_TRUE(attacker.made());
        return got;
    }
};

TEST_F(PathAttackTest, PoolPassword) {
    for (const char* level : {"PREFERRED", "REQUIRED"}) attack_all(use_password(), level);
}

TEST_F(PathAttackTest, Ssl) {
    for (const char* level : {"PREFERRED", "REQUIRED"}) attack_all(use_ssl(), level);
}

TEST_F(PathAttackTest, Kerberos) {
    SKIP_CHILD_FORKED_BESIDE_A_PROXY();
    std::string missing;
    if (!TestKdc::installed(missing)) GTEST_SKIP() << "the Kerberos KDC programs are not installed (" << missing << ")";
    TestKdc kdc;
    const std::vector<std::string> settings = use_kerberos(kdc);
    ASSERT_FALSE(settings.empty());
    for (const char* level : {"PREFERRED", "REQUIRED"}) attack_all(settings, level, true);
}

}  // namespace
