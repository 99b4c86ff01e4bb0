// The NTSSPI method over real loopback message streams with the real NTLM
// mechanism: a client and a server in two processes, the server's view of
// the client, the sealed key, refused passwords, hostile token lengths, a
// failed impersonation and the start check that the handshake asks.
#include "varkel_io/security/varkel_auth_sspi.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/accounts.h"
#include "platform/host_name.h"
#include "platform/identity.h"
#include "platform/ntlm_auth.h"
#include "varkel_io/messaging/reli_sock.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A listening loopback socket; `client()` connects a stream that plays the
// client role, `server()` accepts the other end.
class Listener {
public:
    Listener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
        EXPECT_EQ(listen(fd_, 4), 0);
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { close(fd_); }
    std::unique_ptr<ReliSock> client() {
        auto s = std::make_unique<ReliSock>();
        EXPECT_TRUE(s->connect("127.0.0.1", port_, false));
        s->timeout(60);
        return s;
    }
    std::unique_ptr<ReliSock> server() {
        auto s = std::make_unique<ReliSock>();
        int fd = accept(fd_, nullptr, nullptr);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(s->assign_descriptor(fd));
        s->timeout(60);
        return s;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

std::string text_or_empty(const char* s) { return s ? s : ""; }

class SspiTest : public ::testing::Test {
protected:
    void SetUp() override {
        char templ[] = "/tmp/varkel-sspi-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        platform::set_process_identity(platform::Identity{"alice", "TESTDOM", ""});
    }
    void TearDown() override {
        platform::reset_ntlm_user_file();
        platform::reset_process_identity();
        platform::set_account_store_dir("");
        std::string cmd = "rm -rf " + dir_;
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string user_file(const std::string& name, const std::string& text) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    std::string dir_;
};

// What the server process reports back through a pipe: its result, the
// client it saw, and the session key it sealed.
struct ServerReport {
    int result = -1;
    std::string user, domain, name;
    bool impersonating_after = true;
    Bytes sealed;
};

void write_field(int fd, const std::string& text) {
    uint32_t n = static_cast<uint32_t>(text.size());
    (void)!write(fd, &n, sizeof n);
    (void)!write(fd, text.data(), n);
}

std::string read_field(int fd) {
    uint32_t n = 0;
    if (read(fd, &n, sizeof n) != sizeof n || n > 4096) return "";
    std::string text(n, '\0');
    size_t done = 0;
    while (done < n) {
        ssize_t got = read(fd, &text[done], n - done);
        if (got <= 0) return "";
        done += static_cast<size_t>(got);
    }
    return text;
}

const char kKeyText[] = "0123456789abcdefghijklmn";  // 24 key bytes
const unsigned char* const kKey = reinterpret_cast<const unsigned char*>(kKeyText);

// The server end in a child process: it authenticates on the accepted
// stream, seals kKey when it succeeded, and reports through a pipe.
class ServerChild {
public:
    explicit ServerChild(Listener& listener) {
        EXPECT_EQ(pipe(fds_), 0);
        pid_ = fork();
        if (pid_ == 0) {
            close(fds_[0]);
            run(listener, fds_[1]);
            _exit(0);
        }
        close(fds_[1]);
    }
    ServerReport finish() {
        ServerReport report;
        std::string result = read_field(fds_[0]);
        report.result = result.empty() ? -1 : std::atoi(result.c_str());
        report.user = read_field(fds_[0]);
        report.domain = read_field(fds_[0]);
        report.name = read_field(fds_[0]);
        report.impersonating_after = read_field(fds_[0]) != "0";
        std::string sealed = read_field(fds_[0]);
        report.sealed.assign(sealed.begin(), sealed.end());
        close(fds_[0]);
        int status = 0;
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return report;
    }

private:
    static void run(Listener& listener, int out) {
        auto sock = listener.server();
        Varkel_Auth_SSPI method(sock.get());
        int result = method.authenticate("127.0.0.1", nullptr, false);
        write_field(out, std::to_string(result));
        write_field(out, text_or_empty(method.remote_user()));
        write_field(out, text_or_empty(method.remote_domain()));
        write_field(out, text_or_empty(method.authenticated_name()));
        write_field(out, platform::thread_is_impersonating() ? "1" : "0");
        unsigned char* sealed = nullptr;
        int sealed_len = 0;
        if (result == 1 && method.wrap(kKey, 24, sealed, sealed_len)) {
            write_field(out, std::string(reinterpret_cast<char*>(sealed), sealed_len));
            free(sealed);
        } else {
            write_field(out, "");
        }
    }
    int fds_[2] = {-1, -1};
    pid_t pid_ = -1;
};

TEST_F(SspiTest, TwoProcessesRightAndWrongPassword) {
    struct Case {
        const char* client_line;
        int server_result;
    } cases[] = {{"TESTDOM:alice:s3cret\n", 1}, {"TESTDOM:alice:guess\n", 0}};
    std::string server_file = user_file("server", "OTHER:bob:x\nTESTDOM:alice:s3cret\n");
    for (const Case& c : cases) {
        Listener listener;
        platform::set_ntlm_user_file(server_file);
        ServerChild server(listener);
        platform::set_ntlm_user_file(user_file("client", c.client_line));
        auto sock = listener.client();
        Varkel_Auth_SSPI client(sock.get());
        // NTLM carries no verdict back: the client completes either way.
        EXPECT_EQ(client.authenticate("127.0.0.1", nullptr, false), 1) << c.client_line;
        EXPECT_EQ(client.remote_user(), nullptr);
        EXPECT_EQ(client.authenticated_name(), nullptr);
        ServerReport report = server.finish();
        EXPECT_EQ(report.result, c.server_result) << c.client_line;
        EXPECT_FALSE(report.impersonating_after);
        if (c.server_result != 1) {
            EXPECT_EQ(report.user, "");
            EXPECT_TRUE(report.sealed.empty());
            continue;
        }
        EXPECT_EQ(report.user, "alice");
        EXPECT_EQ(report.domain, "testdom");
        EXPECT_EQ(report.name, "alice@TESTDOM");
        ASSERT_EQ(report.sealed.size(), 40u);
        unsigned char* plain = nullptr;
        int plain_len = 0;
        ASSERT_TRUE(client.unwrap(report.sealed.data(), 40, plain, plain_len));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), plain_len), kKeyText);
        free(plain);
    }
}

// Both ends in one process on two threads: the server's outcome and the
// client's, for cases that need the process's own state (store accounts,
// impersonation failures).
struct Outcome {
    int client = -1;
    int server = -1;
};

Outcome run_pair(Varkel_Auth_SSPI& server_method, Varkel_Auth_SSPI& client_method) {
    Outcome outcome;
    std::thread server([&] { outcome.server = server_method.authenticate("127.0.0.1", nullptr, false); });
    outcome.client = client_method.authenticate("127.0.0.1", nullptr, false);
    server.join();
    return outcome;
}

TEST_F(SspiTest, StoreAccountIsImpersonatedWithItsNameAsCreated) {
    platform::set_account_store_dir(dir_ + "/accounts");
    ASSERT_EQ(platform::account_add("Carol", "pa55word", "", 0), 0);
    std::string file = dir_ + "/ntlm-users";
    ASSERT_EQ(platform::account_write_ntlm_credentials(file, "carol", "pa55word"), 0);
    platform::set_ntlm_user_file(file);
    platform::set_process_identity(platform::Identity{"carol", platform::computer_name(), ""});

    Listener listener;
    auto client_sock = listener.client();
    auto server_sock = listener.server();
    Varkel_Auth_SSPI client(client_sock.get());
    Varkel_Auth_SSPI server_obj(server_sock.get());
    Varkel_Auth_SSPI* server = &server_obj;
    Outcome outcome = run_pair(*server, client);
    EXPECT_EQ(outcome.client, 1);
    ASSERT_EQ(outcome.server, 1);
    EXPECT_STREQ(server->remote_user(), "Carol");
    std::string lower = platform::computer_name();
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(text_or_empty(server->remote_domain()), lower);
    EXPECT_EQ(text_or_empty(server->authenticated_name()), "Carol@" + platform::computer_name());
    EXPECT_FALSE(platform::thread_is_impersonating());
    EXPECT_TRUE(server->isValid());
    EXPECT_TRUE(client.isValid());

    // The key in both directions of use: 24 bytes seal to 40 and come back.
    EXPECT_TRUE(server->wrapProtectsKey());
    unsigned char* sealed = nullptr;
    int sealed_len = 0;
    ASSERT_TRUE(server->wrap(kKey, 24, sealed, sealed_len));
    EXPECT_EQ(sealed_len, 40);
    unsigned char* plain = nullptr;
    int plain_len = 0;
    ASSERT_TRUE(client.unwrap(sealed, sealed_len, plain, plain_len));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(plain), plain_len), kKeyText);
    free(sealed);
    free(plain);
    for (int len : {0, 1, 16}) {
        unsigned char bytes[17] = {};
        EXPECT_FALSE(client.unwrap(bytes, len, plain, plain_len)) << len;
        EXPECT_EQ(plain, nullptr);
        EXPECT_EQ(plain_len, 0);
    }
    EXPECT_FALSE(server->wrap(kKey, 0, sealed, sealed_len));
}

TEST_F(SspiTest, FailedImpersonationFailsTheServer) {
    platform::set_ntlm_user_file(user_file("users", "TESTDOM:alice:s3cret\n"));
    Listener listener;
    auto client_sock = listener.client();
    auto server_sock = listener.server();
    Varkel_Auth_SSPI client(client_sock.get());
    Varkel_Auth_SSPI server_obj(server_sock.get());
    Varkel_Auth_SSPI* server = &server_obj;
    platform::fail_next_impersonations(1);
    Outcome outcome = run_pair(*server, client);
    EXPECT_EQ(outcome.server, 0);
    EXPECT_EQ(server->remote_user(), nullptr);
    EXPECT_FALSE(server->isValid());
    unsigned char* sealed = nullptr;
    int sealed_len = 0;
    EXPECT_FALSE(server->wrap(kKey, 24, sealed, sealed_len));
}

// A hostile client: whatever it announces, the server fails without
// allocating past the bound or waiting for bytes that never come.
TEST_F(SspiTest, HostileTokenLengthsFailTheServer) {
    platform::set_ntlm_user_file(user_file("users", "TESTDOM:alice:s3cret\n"));
    struct Case {
        const char* name;
        unsigned int length;
        Bytes body;
    } cases[] = {
        {"zero length", 0, {}},
        {"past the bound", static_cast<unsigned int>(platform::kMaxNtlmTokenLength) + 1, Bytes(16, 'x')},
        {"huge", 0xffffffffu, Bytes(16, 'x')},
        {"fewer bytes than announced", 100, Bytes(10, 'x')},
        {"not NTLM", 8, Bytes{'g', 'a', 'r', 'b', 'a', 'g', 'e', '!'}},
    };
    for (const Case& c : cases) {
        Listener listener;
        auto peer = listener.client();
        auto server_sock = listener.server();
        peer->encode();
        unsigned int length = c.length;
        ASSERT_TRUE(peer->code(length));
        ASSERT_TRUE(peer->end_of_message());
        if (!c.body.empty()) {
            ASSERT_EQ(peer->code_bytes(const_cast<unsigned char*>(c.body.data()), static_cast<int>(c.body.size())),
                      static_cast<int>(c.body.size()));
            ASSERT_TRUE(peer->end_of_message());
        }
        peer->close();  // a short token ends at the closed connection
        Varkel_Auth_SSPI server(server_sock.get());
        EXPECT_EQ(server.authenticate("127.0.0.1", nullptr, false), 0) << c.name;
        EXPECT_FALSE(server.isValid()) << c.name;
    }
}

TEST_F(SspiTest, CanStartNeedsTheMechanismTheFileAndOurOwnLine) {
    std::string file = user_file("users", "TESTDOM:alice:s3cret\n");
    struct Case {
        const char* name;
        std::string path;
        const char* user;
        bool expected;
    } cases[] = {
        {"listed", file, "alice", true},
        {"not listed", file, "bob", false},
        {"no file", dir_ + "/missing", "alice", false},
    };
    for (const Case& c : cases) {
        platform::set_ntlm_user_file(c.path);
        platform::set_process_identity(platform::Identity{c.user, "TESTDOM", ""});
        std::string why;
        EXPECT_EQ(Varkel_Auth_SSPI::can_start(why), c.expected) << c.name;
        EXPECT_EQ(why.empty(), c.expected) << c.name << ": " << why;
    }
}

}  // namespace
