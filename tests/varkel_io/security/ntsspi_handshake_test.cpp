// NTSSPI inside the authentication handshake, client and server in two
// processes over loopback with the real NTLM mechanism: the agreed method,
// the server's view of the client, the key sealed by the NTLM context, the
// exclusion of NTSSPI when the client has no credentials, and a refused
// password on the server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/identity.h"
#include "platform/ntlm_auth.h"
#include "security_test_support.h"
#include "varkel_io/messaging/cipher_key.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/security/authentication.h"
#include "varkel_io/security/varkel_auth_sspi.h"
#include "varkel_utils/log/error_stack.h"

namespace {

const unsigned char kKeyBytes[] = "0123456789abcdefghijklmn";  // 24 bytes and a NUL

struct Side {
    int result = -1;
    std::string method, owner, domain, errors;
    std::string key;  // the client's received key bytes
};

void put_field(int fd, const std::string& text) {
    uint32_t n = static_cast<uint32_t>(text.size());
    (void)!write(fd, &n, sizeof n);
    (void)!write(fd, text.data(), n);
}

std::string get_field(int fd) {
    uint32_t n = 0;
    if (read(fd, &n, sizeof n) != sizeof n || n > 65536) return "<none>";
    std::string text(n, '\0');
    for (size_t done = 0; done < n;) {
        ssize_t got = read(fd, &text[done], n - done);
        if (got <= 0) return "<short>";
        done += static_cast<size_t>(got);
    }
    return text;
}

std::string text(const char* s) { return s ? s : "<null>"; }

// Runs one side's Authentication on the stream and describes the outcome.
Side authenticate(ReliSock& sock, const char* methods, bool with_key_slot) {
    std::unique_ptr<CipherKey> slot;
    if (!sock.is_client()) slot = std::make_unique<CipherKey>(kKeyBytes, 24, CIPHER_BLOWFISH, 3600);
    ErrorStack errors;
    Authentication auth(&sock);
    Side side;
    side.result = with_key_slot ? auth.authenticate("127.0.0.1", &slot, methods, &errors, 30, false)
                                : auth.authenticate("127.0.0.1", methods, &errors, 30, false);
    side.method = text(auth.getMethodUsed());
    side.owner = text(auth.owner());
    side.domain = text(auth.domain());
    side.errors = errors.joinedText();
    if (sock.is_client() && slot && slot->keyData())
        side.key.assign(reinterpret_cast<const char*>(slot->keyData()), slot->keyLength());
    return side;
}

class NtsspiHandshakeTest : public SecManTest {
protected:
    void SetUp() override {
        SecManTest::SetUp();
        register_ntsspi_method();
        platform::set_process_identity(platform::Identity{"alice", "TESTDOM", ""});
        char templ[] = "/tmp/varkel-ntsspi-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        platform::reset_ntlm_user_file();
        platform::reset_process_identity();
        std::string cmd = "rm -rf " + dir_;
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        SecManTest::TearDown();
    }
    std::string user_file(const std::string& name, const std::string& contents) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << contents;
        return path;
    }

    // The server runs in a child process with its own user file; the client
    // here with its own.  Answers both sides.
    std::pair<Side, Side> run(const std::string& server_file, const std::string& client_file,
                              const char* client_methods, const char* server_methods, bool client_key_slot) {
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
        EXPECT_EQ(listen(listener, 1), 0);
        EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        int report[2];
        EXPECT_EQ(pipe(report), 0);
        platform::set_ntlm_user_file(server_file);
        pid_t child = fork();
        if (child == 0) {
            close(report[0]);
            ReliSock sock;
            int fd = accept(listener, nullptr, nullptr);
            if (fd < 0 || !sock.assign_descriptor(fd)) _exit(3);
            sock.timeout(30);
            Side s = authenticate(sock, server_methods, true);
            put_field(report[1], std::to_string(s.result));
            put_field(report[1], s.method);
            put_field(report[1], s.owner);
            put_field(report[1], s.domain);
            put_field(report[1], s.errors);
            _exit(0);
        }
        close(report[1]);
        close(listener);
        platform::set_ntlm_user_file(client_file);
        Side client;
        {
            ReliSock sock;
            EXPECT_TRUE(sock.connect("127.0.0.1", ntohs(addr.sin_port), false));
            sock.timeout(30);
            client = authenticate(sock, client_methods, client_key_slot);
        }  // closed: a server still waiting for a handshake sees the end
        Side server;
        std::string result = get_field(report[0]);
        server.result = std::atoi(result.c_str());
        server.method = get_field(report[0]);
        server.owner = get_field(report[0]);
        server.domain = get_field(report[0]);
        server.errors = get_field(report[0]);
        close(report[0]);
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return {client, server};
    }

    std::string dir_;
};

TEST_F(NtsspiHandshakeTest, RightPasswordAgreesNtsspiAndSealsTheKey) {
    std::string file = user_file("users", "TESTDOM:alice:s3cret\n");
    auto [client, server] = run(file, file, "NTSSPI,CLAIMTOBE", "NTSSPI,CLAIMTOBE", true);
    EXPECT_EQ(client.result, 1) << client.errors;
    EXPECT_EQ(client.method, "NTSSPI");
    EXPECT_EQ(client.key, std::string(reinterpret_cast<const char*>(kKeyBytes), 24));
    EXPECT_EQ(server.result, 1) << server.errors;
    EXPECT_EQ(server.method, "NTSSPI");
    EXPECT_EQ(server.owner, "alice");
    EXPECT_EQ(server.domain, "testdom");
}

TEST_F(NtsspiHandshakeTest, ClientWithoutCredentialsExcludesNtsspiAndFallsBackAtOnce) {
    std::string server_file = user_file("server", "TESTDOM:alice:s3cret\n");
    std::string client_file = user_file("client", "TESTDOM:someone:else\n");
    auto [client, server] = run(server_file, client_file, "NTSSPI,CLAIMTOBE", "NTSSPI,CLAIMTOBE", true);
    EXPECT_TRUE(logged("HANDSHAKE: excluding NTSSPI: ")) << log_text();
    EXPECT_EQ(client.result, 1) << client.errors;
    EXPECT_EQ(client.method, "CLAIMTOBE");
    EXPECT_EQ(server.result, 1) << server.errors;
    EXPECT_EQ(server.method, "CLAIMTOBE");
    EXPECT_EQ(server.owner, "alice");
    // No NTSSPI attempt on either side.
    EXPECT_EQ(server.errors.find("NTSSPI"), std::string::npos) << server.errors;
}

TEST_F(NtsspiHandshakeTest, WrongPasswordFailsTheMethodOnTheServer) {
    std::string server_file = user_file("server", "TESTDOM:alice:s3cret\n");
    std::string client_file = user_file("client", "TESTDOM:alice:guess\n");
    auto [client, server] = run(server_file, client_file, "NTSSPI,CLAIMTOBE", "NTSSPI,CLAIMTOBE", false);
    // The server refuses the client and never reports NTSSPI as a success;
    // it goes back to the handshake for the next method.
    EXPECT_NE(server.result, 1);
    EXPECT_NE(server.method, "NTSSPI");
    EXPECT_NE(server.errors.find("Failed to authenticate using NTSSPI"), std::string::npos) << server.errors;
    // NTLM sends no verdict back: the client cannot see the refusal.
    EXPECT_EQ(client.method, "NTSSPI");
}

}  // namespace
