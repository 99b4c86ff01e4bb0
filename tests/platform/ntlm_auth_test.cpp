// NTLM contexts through the real NTLMSSP mechanism: in one process, across
// two processes over loopback TCP, with the mechanism missing (a fresh
// process whose mechanism configuration is empty), and the user file that
// both ends read.
#include "platform/ntlm_auth.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/accounts.h"
#include "platform/host_name.h"
#include "platform/win_error.h"
#include "test_dir.h"

// Drives NTLM contexts through real handshakes and checks who is let in, what sealed messages are
// accepted and which credential files are refused. The usual path is to write a user file, select
// it with set_ntlm_user_file, start an initiator or acceptor, and pass tokens between their step
// calls until one side completes or fails. The selected file is process-wide, so two ends in one
// process switch it between their starts, and the fixture resets it after each test. Other tests
// cover the function that writes the file and the owners, modes and links that make writer and
// acceptor refuse it.
extern char** environ;

namespace {

using platform::NtlmContext;
using platform::NtlmRole;
using Bytes = std::vector<unsigned char>;

// A file that can't be opened reads as an empty string, so comparisons with a non-empty text also
// catch a missing file.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The temporary stream is closed at the end of the statement, so the text is in the file on
// return. A new file's mode depends on the umask, which is why tests that need a certain mode call
// chmod afterwards.
void overwrite_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Gives each test its own directory for credential files and drops the selected user file
// afterwards, so that no choice carries over to the next test.
class NtlmTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    void TearDown() override { platform::reset_ntlm_user_file(); }

    // One user file for both ends, as on a pair of hosts that share accounts.
    std::string user_file(const std::string& text) {
        // The counter gives each call a new name, so files with different passwords can exist side
        // by side.
        std::string path = dir_.path() + "/users-" + std::to_string(files_++);
        overwrite_file(path, text);
        return path;
    }

    // Runs the token loop between two contexts whose credentials come from
    // their own files; answers how the acceptor ended.
    NtlmContext::Step exchange(NtlmContext& client, const std::string& client_file, NtlmContext& server,
                               const std::string& server_file, int* legs) {
        std::string error;
        // The file has to be selected before the start. The client keeps the credentials taken
        // from its own file although the server's file is selected before the first step.
        platform::set_ntlm_user_file(client_file);
        EXPECT_TRUE(client.start_initiator("alice", "TESTDOM", "127.0.0.1", &error)) << error;
        platform::set_ntlm_user_file(server_file);
        EXPECT_TRUE(server.start_acceptor(&error)) << error;
        Bytes to_server, to_client;
        *legs = 0;
        // One round is a client token and the server's answer. A normal handshake ends in the
        // second round: negotiate and challenge, then authenticate, which makes three legs. The
        // limit of four rounds keeps two ends that never finish from looping forever.
        for (int round = 0; round < 4; ++round) {
            NtlmContext::Step c = client.step(to_client, &to_server, &error);
            // This helper returns a value, so it can't use the ASSERT macros. The failure is
            // recorded and the loop goes on.
            EXPECT_NE(c, NtlmContext::Step::kFailed) << error;
            // Without a token there is nothing to hand to the acceptor, so the exchange counts as
            // failed.
            if (to_server.empty()) return NtlmContext::Step::kFailed;
            ++*legs;
            NtlmContext::Step s = server.step(to_server, &to_client, &error);
            if (s != NtlmContext::Step::kContinue) return s;
            ++*legs;
        }
        return NtlmContext::Step::kFailed;
    }

    TestDir dir_;
    int files_ = 0;
};

TEST_F(NtlmTest, RightPasswordEstablishesBothEndsAndNamesTheClient) {
    NtlmContext client, server;
    int legs = 0;
    std::string file = user_file("TESTDOM:alice:s3cret\n");
    ASSERT_EQ(exchange(client, file, server, file, &legs), NtlmContext::Step::kComplete);
    EXPECT_EQ(legs, 3);  // negotiate, challenge, authenticate
    EXPECT_TRUE(client.established());
    EXPECT_TRUE(server.established());
    std::string user, domain;
    ASSERT_TRUE(server.peer(&user, &domain));
    EXPECT_EQ(user, "alice");
    EXPECT_EQ(domain, "TESTDOM");
    EXPECT_FALSE(client.peer(&user, &domain));  // the client learns no name

    // A step after completion is refused rather than restarting the context.
    Bytes out;
    std::string error;
    EXPECT_EQ(server.step(Bytes{1, 2, 3}, &out, &error), NtlmContext::Step::kFailed);
}

TEST_F(NtlmTest, WrongPasswordFailsTheAcceptorAndLeavesNothingUsable) {
    NtlmContext client, server;
    int legs = 0;
    // The client's steps succeed even with the wrong password, because it only computes a response
    // to the challenge. The acceptor, which holds the right password, is the end that finds the
    // mismatch.
    ASSERT_EQ(exchange(client, user_file("TESTDOM:alice:wrong\n"), server, user_file("TESTDOM:alice:s3cret\n"), &legs),
              NtlmContext::Step::kFailed);
    EXPECT_FALSE(server.established());
    std::string user, domain;
    EXPECT_FALSE(server.peer(&user, &domain));
    Bytes out;
    const unsigned char key[24] = {};
    // Sealing needs an established context, so a key can't be sent over a failed handshake.
    EXPECT_FALSE(server.wrap(key, sizeof key, &out));
}

TEST_F(NtlmTest, WrapSealsWithATrailerAndUnwrapRestoresOnlyGenuineMessages) {
    NtlmContext client, server;
    int legs = 0;
    std::string file = user_file("TESTDOM:alice:s3cret\n");
    ASSERT_EQ(exchange(client, file, server, file, &legs), NtlmContext::Step::kComplete);

    Bytes key(24);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>('A' + i);
    Bytes sealed, plain;
    ASSERT_TRUE(server.wrap(key.data(), key.size(), &sealed));
    // The 24 message bytes keep their length when sealed, and the 16-byte signature follows them:
    // 24 + 16 = 40.
    ASSERT_EQ(sealed.size(), 40u);
    EXPECT_NE(Bytes(sealed.begin(), sealed.begin() + 24), key);  // sealed, not only signed
    // The NTLM signature (version 1, little-endian) is the trailer.
    EXPECT_EQ(Bytes(sealed.begin() + 24, sealed.begin() + 28), (Bytes{1, 0, 0, 0}));

    // One flipped bit in the sealed part must break the signature check, and no partly opened text
    // may be handed out.
    Bytes tampered = sealed;
    tampered[3] ^= 0x01;
    EXPECT_FALSE(client.unwrap(tampered.data(), tampered.size(), &plain));
    EXPECT_TRUE(plain.empty());

    // The sequence numbers of a fresh pair: seal again and open in order.
    NtlmContext client2, server2;
    // A new pair is used because the tampered message was already put through the first client,
    // and messages must be opened in the order they were sealed.
    ASSERT_EQ(exchange(client2, file, server2, file, &legs), NtlmContext::Step::kComplete);
    ASSERT_TRUE(server2.wrap(key.data(), key.size(), &sealed));
    ASSERT_TRUE(client2.unwrap(sealed.data(), sealed.size(), &plain));
    EXPECT_EQ(plain, key);
    // A replay of the same message is refused.
    EXPECT_FALSE(client2.unwrap(sealed.data(), sealed.size(), &plain));

    struct Case {
        std::size_t length;
        bool wrap_ok;
    } cases[] = {{0, false}, {1, true}, {16, true}};
    for (const Case& c : cases) {
        // The extra byte gives the buffer a real address even for length 0, so that case is
        // refused for its length and not for a null pointer.
        Bytes in(c.length + 1, 0x5a);
        EXPECT_EQ(server2.wrap(in.data(), c.length, &sealed), c.wrap_ok) << c.length;
        // 16 bytes or fewer cannot hold the trailer.
        EXPECT_FALSE(client2.unwrap(in.data(), c.length, &plain)) << c.length;
    }
    // A null pointer with a length that would otherwise do must be refused, not read.
    EXPECT_FALSE(server2.wrap(nullptr, 4, &sealed));
    EXPECT_FALSE(client2.unwrap(nullptr, 40, &plain));
}

TEST_F(NtlmTest, OversizedAndEmptyTokensAreRefusedBeforeTheMechanism) {
    std::string file = user_file("TESTDOM:alice:s3cret\n");
    platform::set_ntlm_user_file(file);
    std::string error;
    NtlmContext server;
    ASSERT_TRUE(server.start_acceptor(&error)) << error;
    Bytes out;
    // One byte over the limit. The text "too long" below shows that the length check refused it,
    // not the mechanism.
    EXPECT_EQ(server.step(Bytes(platform::kMaxNtlmTokenLength + 1, 0x4e), &out, &error), NtlmContext::Step::kFailed);
    EXPECT_NE(error.find("too long"), std::string::npos);

    // Each bad token gets a new context, so its refusal can't be put down to the failure before
    // it.
    NtlmContext fresh;
    ASSERT_TRUE(fresh.start_acceptor(&error)) << error;
    EXPECT_EQ(fresh.step(Bytes{}, &out, &error), NtlmContext::Step::kFailed);
    NtlmContext garbage;
    ASSERT_TRUE(garbage.start_acceptor(&error)) << error;
    EXPECT_EQ(garbage.step(Bytes{'N', 'T', 'L', 'M', 0, 1, 2}, &out, &error), NtlmContext::Step::kFailed);
    // No answer token may be produced for a refused one, or a caller could send it on.
    EXPECT_TRUE(out.empty());
}

TEST_F(NtlmTest, CanStartOnlyWithTheMechanismAndCredentials) {
    std::string file = user_file("TESTDOM:alice:s3cret\n");
    struct Case {
        const char* name;
        std::string path;
        NtlmRole role;
        const char* user;
        bool expected;
        const char* reason;
    } cases[] = {
        {"initiator listed", file, NtlmRole::kInitiator, "alice", true, ""},
        {"initiator, name in other case", file, NtlmRole::kInitiator, "ALICE", true, ""},
        {"initiator not listed", file, NtlmRole::kInitiator, "bob", false, "acquiring NTLM credentials"},
        {"no file configured", "", NtlmRole::kInitiator, "alice", false, "NTLM_USER_FILE"},
        {"missing file", dir_.path() + "/none", NtlmRole::kAcceptor, "", false, "cannot read"},
        {"acceptor with a file", file, NtlmRole::kAcceptor, "", true, ""},
    };
    // getenv points into the environment, which the calls below change, so the text is copied
    // before the first of them.
    const char* saved = std::getenv("NTLM_USER_FILE");
    std::string saved_env = saved ? saved : "";
    // The variable supplies the file when none was set by a call, as the end of this test shows.
    // Left in place, it could hide the case where no file is configured.
    unsetenv("NTLM_USER_FILE");
    for (const Case& c : cases) {
        platform::set_ntlm_user_file(c.path);
        std::string why;
        EXPECT_EQ(platform::ntlm_can_start(c.role, c.user, "TESTDOM", &why), c.expected) << c.name << ": " << why;
        // The reason has to name the step that failed, so a refusal on some other ground does not
        // pass.
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    }
    // Dropping the file set by call is what lets the variable count again.
    platform::reset_ntlm_user_file();
    setenv("NTLM_USER_FILE", file.c_str(), 1);
    EXPECT_EQ(platform::ntlm_user_file(), file);
    // The environment belongs to the whole process, so later tests must find it as it was.
    if (saved)
        setenv("NTLM_USER_FILE", saved_env.c_str(), 1);
    else
        unsetenv("NTLM_USER_FILE");
}

// Runs in a fresh process whose mechanism configuration lists nothing (see
// the next test); a direct run has nothing to check.
TEST_F(NtlmTest, MechanismAbsentChild) {
    // The parent test sets this variable only in the environment of the process it starts.
    if (!std::getenv("VARKEL_NTLM_ABSENT_CHILD")) GTEST_SKIP() << "runs only as the child of MechanismAbsent";
    platform::set_ntlm_user_file(user_file("TESTDOM:alice:s3cret\n"));
    std::string why;
    EXPECT_FALSE(platform::ntlm_can_start(NtlmRole::kInitiator, "alice", "TESTDOM", &why));
    EXPECT_NE(why.find("not installed"), std::string::npos) << why;
    NtlmContext server;
    // Starting a context must report the missing mechanism by itself, also for callers that never
    // ask ntlm_can_start.
    EXPECT_FALSE(server.start_acceptor(&why));
    EXPECT_NE(why.find("not installed"), std::string::npos) << why;
}

TEST_F(NtlmTest, MechanismAbsentIsReportedNotFatal) {
    // An empty file is a valid configuration that lists no mechanisms, and GSS_MECH_CONFIG points
    // the GSSAPI library of the child to it.
    std::string empty_config = user_file("");
    std::string env_config = "GSS_MECH_CONFIG=" + empty_config;
    std::vector<std::string> env_text = {env_config, "VARKEL_NTLM_ABSENT_CHILD=1"};
    // The inherited variables come after the two new ones, so a lookup that takes the first match
    // finds the new value even if the name was already set.
    for (char** e = environ; *e; ++e) env_text.push_back(*e);
    std::vector<char*> env;
    // Pointers are taken only once env_text is complete. A later push_back could move the strings
    // and leave the pointers dangling.
    for (std::string& s : env_text) env.push_back(&s[0]);
    env.push_back(nullptr);
    std::string filter = "--gtest_filter=NtlmTest.MechanismAbsentChild";
    // Runs the same test binary again, and the filter limits it to the one child test.
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, &filter[0], nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, exe, nullptr, nullptr, argv, env.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child that crashed ends by a signal and fails here, which covers the "not fatal" part. The
    // exit status then carries the child's own test result, 0 when its checks passed.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Length-prefixed frames for the two-process test.
bool send_frame(int fd, const Bytes& data) {
    // The length goes first as four bytes in network order, so 24 data bytes are preceded by 0, 0,
    // 0, 24.
    std::uint32_t n = htonl(static_cast<std::uint32_t>(data.size()));
    Bytes all(reinterpret_cast<unsigned char*>(&n), reinterpret_cast<unsigned char*>(&n) + 4);
    all.insert(all.end(), data.begin(), data.end());
    // MSG_NOSIGNAL turns a closed peer into a false result where SIGPIPE would end the process. A
    // short send counts as a failure too, because the rest is not sent later.
    return send(fd, all.data(), all.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(all.size());
}

bool recv_frame(int fd, Bytes* data) {
    std::uint32_t n = 0;
    // TCP may deliver a frame in pieces. MSG_WAITALL waits for the full count, and anything less,
    // such as a peer that closed, is a failure.
    if (recv(fd, &n, 4, MSG_WAITALL) != 4) return false;
    data->assign(ntohl(n), 0);
    return data->empty() || recv(fd, data->data(), data->size(), MSG_WAITALL) == static_cast<ssize_t>(data->size());
}

// The acceptor of the two-process test: answers tokens until complete, then
// sends "user|domain" and a sealed copy of "session-key-bytes-24....".
int acceptor_process(int fd) {
    // The return value becomes the exit status of the child, and each non-zero number marks the
    // step that failed.
    NtlmContext server;
    std::string error;
    if (!server.start_acceptor(&error)) return 2;
    Bytes in, out;
    for (;;) {
        if (!recv_frame(fd, &in)) return 3;
        NtlmContext::Step s = server.step(in, &out, &error);
        // A refused client is an expected outcome, so it is reported with the single byte F and
        // still ends with status 0.
        if (s == NtlmContext::Step::kFailed) {
            send_frame(fd, Bytes{'F'});
            return 0;
        }
        // The last step may leave no token to send. An empty frame would then be taken by the
        // client for the name that follows.
        if (!out.empty() && !send_frame(fd, out)) return 4;
        if (s == NtlmContext::Step::kComplete) break;
    }
    std::string user, domain;
    if (!server.peer(&user, &domain)) return 5;
    std::string name = user + "|" + domain;
    static const char key[] = "session-key-bytes-24....";
    Bytes sealed;
    // The length of 24 leaves out the terminating zero of the string.
    if (!server.wrap(reinterpret_cast<const unsigned char*>(key), 24, &sealed)) return 6;
    return send_frame(fd, Bytes(name.begin(), name.end())) && send_frame(fd, sealed) ? 0 : 7;
}

TEST_F(NtlmTest, TwoProcessesOverLoopback) {
    struct Case {
        const char* client_line;
        bool accepted;
    } cases[] = {{"TESTDOM:alice:s3cret\n", true}, {"TESTDOM:alice:guess\n", false}};
    // The line for bob comes first, so the acceptor has to find the right entry and can't simply
    // take the first one.
    std::string server_file = user_file("OTHER:bob:x\nTESTDOM:alice:s3cret\n");
    for (const Case& c : cases) {
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Listening starts before the fork, so the parent's connect can't come too early: the
        // kernel queues it until the child accepts.
        ASSERT_EQ(listen(listener, 1), 0);
        socklen_t len = sizeof addr;
        // No port was given to bind, so the kernel picked a free one. It is read back here for the
        // connect below.
        ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

        // Selected before the fork so that the child inherits it. The parent then switches to the
        // client's file, which does not affect the child.
        platform::set_ntlm_user_file(server_file);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int fd = accept(listener, nullptr, nullptr);
            // _exit ends the child at once. A normal return would carry on as a second test runner
            // and could print buffered output twice.
            _exit(fd < 0 ? 1 : acceptor_process(fd));
        }
        close(listener);
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

        platform::set_ntlm_user_file(user_file(c.client_line));
        NtlmContext client;
        std::string error;
        ASSERT_TRUE(client.start_initiator("alice", "TESTDOM", "127.0.0.1", &error)) << error;
        Bytes in, out;
        NtlmContext::Step s = NtlmContext::Step::kContinue;
        // Every token is sent, but an answer is awaited only while the handshake goes on. After
        // the client's last token the next frame is no longer a token: it is the name or the
        // refusal.
        while (s == NtlmContext::Step::kContinue) {
            s = client.step(in, &out, &error);
            // Holds for the wrong password as well, since the client completes its side before the
            // acceptor has judged the response.
            ASSERT_NE(s, NtlmContext::Step::kFailed) << error;
            ASSERT_TRUE(send_frame(fd, out));
            if (s == NtlmContext::Step::kContinue) {
                ASSERT_TRUE(recv_frame(fd, &in));
            }
        }
        Bytes name, sealed, key;
        ASSERT_TRUE(recv_frame(fd, &name));
        if (c.accepted) {
            EXPECT_EQ(std::string(name.begin(), name.end()), "alice|TESTDOM");
            ASSERT_TRUE(recv_frame(fd, &sealed));
            // Opening the key with the client's context shows that both processes derived the same
            // session keys.
            ASSERT_TRUE(client.unwrap(sealed.data(), sealed.size(), &key));
            EXPECT_EQ(std::string(key.begin(), key.end()), "session-key-bytes-24....");
        } else {
            EXPECT_EQ(name, Bytes{'F'});
        }
        close(fd);
        int status = 0;
        // Collects the child before the next case starts another one, and its status tells which
        // step failed.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

TEST_F(NtlmTest, UserFileWriterReplacesOneLineAndKeepsTheRest) {
    std::string path = dir_.path() + "/users";
    overwrite_file(path, "OTHER:bob:x\r\nTESTDOM:Alice:old\n");
    // The entry is found without regard to case, so "TESTDOM:Alice" is replaced and takes the new
    // spelling. The password may contain a colon, because only the first two on a line separate
    // fields.
    EXPECT_EQ(platform::ntlm_user_file_put(path, "testdom", "alice", "new:pass"), 0);
    EXPECT_EQ(read_text(path), "OTHER:bob:x\ntestdom:alice:new:pass\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The file ends up private to its owner, whatever mode it was first created with.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    struct Case {
        const char* domain;
        const char* user;
        const char* password;
    } bad[] = {{"DOM:X", "u", "p"},
               {"DOM", "u:v", "p"},
               {"DOM", "u", "p\nEVIL:root:x"},
               {"DOM", "", "p"},
               {"DOM\n", "u", "p"}};
    // Each of these would spoil the line format: a colon in the domain or user shifts the fields,
    // a line break starts an entry of its own such as "EVIL:root:x", and an empty user names no
    // one.
    for (const Case& c : bad)
        EXPECT_EQ(platform::ntlm_user_file_put(path, c.domain, c.user, c.password), platform::kErrorInvalidParameter)
            << c.domain << "/" << c.user;
    // Refused calls must leave the earlier entries exactly as they were.
    EXPECT_EQ(read_text(path), "OTHER:bob:x\ntestdom:alice:new:pass\n");
    EXPECT_EQ(platform::ntlm_user_file_put(dir_.path() + "/no/such/dir/users", "D", "u", "p"),
              platform::kErrorAccessDenied);
}

// A shared directory where someone planted a file under a name a writer
// could take for its temporary file: the passwords never go through it.
TEST_F(NtlmTest, UserFileWriterNeverWritesThroughAPlantedFile) {
    std::string shared = dir_.path() + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    // mkdir applies the umask to its mode, so chmod is needed to get exactly these bits, sticky
    // bit included.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    std::string path = shared + "/users";
    std::string planted = shared + "/.users.tmp";
    overwrite_file(planted, "planted\n");
    ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
    // Only root can give a file away. Other users run the test with a planted file that they own
    // but that anyone may write.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);
    }

    ASSERT_EQ(platform::ntlm_user_file_put(path, "TESTDOM", "alice", "s3cret"), 0);
    struct stat st {};
    // lstat looks at the entry itself, so a link left at this name would show its own mode and not
    // the mode of its target.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(read_text(path), "TESTDOM:alice:s3cret\n");
    EXPECT_EQ(read_text(planted), "planted\n");
}

// A user file that another account planted (in a sticky shared directory
// the writer accepts) or that others may write is neither merged by the
// writer nor trusted by the acceptor: both refuse, and the acceptor names
// the file.  The planted lines stay where they were, never in ours.
TEST_F(NtlmTest, UserFileOfAnotherAccountOrWritableByOthersIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "planting a file of another account needs root";
    const uid_t nobody = 65534;
    struct Case {
        const char* name;
        uid_t owner;
        mode_t mode;
    } cases[] = {
        {"owned by another account", nobody, 0644},
        {"writable by others", 0, 0666},
        {"writable by the group", 0, 0620},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string shared = dir_.path() + "/planted" + std::to_string(n++);
        ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        std::string path = shared + "/ntlm_users";
        const std::string planted = "TESTDOM:mallory:chosen\n";
        overwrite_file(path, planted);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        ASSERT_EQ(chown(path.c_str(), c.owner, c.owner), 0);

        EXPECT_EQ(platform::ntlm_user_file_put(path, "TESTDOM", "alice", "s3cret"), platform::kErrorAccessDenied);
        EXPECT_EQ(read_text(path), planted);
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        // An unchanged owner shows that the file was not replaced by a new one made by this
        // process.
        EXPECT_EQ(st.st_uid, c.owner);

        platform::set_ntlm_user_file(path);
        NtlmContext server;
        std::string error;
        EXPECT_FALSE(server.start_acceptor(&error));
        // With the path in the message, whoever reads the error knows which file to correct.
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_NE(error.find("not trusted"), std::string::npos) << error;
    }
}

// What the seam does once the acceptor's user file passed its checks: puts
// another file (the attacker's) at the checked name.
std::string g_checked_name;
// The hook takes no arguments, so each case passes its two file names and the kind of swap through
// these globals before the exchange starts.
std::string g_swapped_in;
bool g_swap_by_link = false;
// The replacement is prepared under a second name and then renamed over the checked one. The
// rename is a single step, so the checked name exists at every moment and leads to either the old
// or the new file.
void swap_checked_file() {
    const std::string staged = g_checked_name + ".staged";
    if (g_swap_by_link) {
        ASSERT_EQ(symlink(g_swapped_in.c_str(), staged.c_str()), 0);
    } else {
        // A hard link makes the checked name the other file itself, a regular file, so there is no
        // symbolic link to notice.
        ASSERT_EQ(link(g_swapped_in.c_str(), staged.c_str()), 0);
    }
    ASSERT_EQ(rename(staged.c_str(), g_checked_name.c_str()), 0);
}

// The user file swapped for another right after the acceptor checked it,
// by a rename or by a link put in its place: the mechanism reads the file
// that was checked, so the swapped-in file's password admits no one and
// the checked file's still does.
TEST_F(NtlmTest, AcceptorReadsOnlyTheUserFileItChecked) {
    struct Case {
        const char* name;
        bool by_link;
        const char* client_password;
        NtlmContext::Step expected;
    } cases[] = {
        {"renamed over, the swapped-in password", false, "guess", NtlmContext::Step::kFailed},
        {"a link put in its place, the swapped-in password", true, "guess", NtlmContext::Step::kFailed},
        {"a link put in its place, the checked password", true, "s3cret", NtlmContext::Step::kComplete},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_checked_name = user_file("TESTDOM:alice:s3cret\n");
        g_swapped_in = user_file("TESTDOM:alice:guess\n");
        g_swap_by_link = c.by_link;
        // Must be in place before the exchange, because the hook runs inside start_acceptor, after
        // the checks have passed.
        platform::set_ntlm_after_check_hook(swap_checked_file);
        NtlmContext client, server;
        int legs = 0;
        const std::string client_file = user_file(std::string("TESTDOM:alice:") + c.client_password + "\n");
        // The client with "guess" matches only the swapped-in file and must fail. The last case
        // matches the checked file and must complete, which shows that the swap alone does not
        // break the handshake.
        EXPECT_EQ(exchange(client, client_file, server, g_checked_name, &legs), c.expected);
        // Removed so that the acceptors of later cases and tests don't swap files as well.
        platform::set_ntlm_after_check_hook(nullptr);
    }
}

// The acceptor makes the writer's checks: a user file reached through a
// link, even to a trusted file, or in a directory others may write, is
// refused before the mechanism sees it.
TEST_F(NtlmTest, AcceptorRefusesALinkedUserFileOrAnOpenDirectory) {
    const std::string trusted = user_file("TESTDOM:alice:s3cret\n");
    const std::string linked = dir_.path() + "/linked";
    // The target is a file the acceptor accepts, so only the link can be the ground for the
    // refusal.
    ASSERT_EQ(symlink(trusted.c_str(), linked.c_str()), 0);
    const std::string open_dir = dir_.path() + "/open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    const std::string in_open_dir = open_dir + "/users";
    overwrite_file(in_open_dir, "TESTDOM:alice:s3cret\n");
    // The file itself is private, which leaves the directory's mode 0777 as the only ground for
    // the refusal.
    ASSERT_EQ(chmod(in_open_dir.c_str(), 0600), 0);
    for (const std::string& path : {linked, in_open_dir}) {
        SCOPED_TRACE(path);
        platform::set_ntlm_user_file(path);
        NtlmContext server;
        std::string error;
        EXPECT_FALSE(server.start_acceptor(&error));
        EXPECT_NE(error.find("not trusted"), std::string::npos) << error;
    }
    // The same file named directly is accepted, so the refusal through the link was not about its
    // contents or mode.
    platform::set_ntlm_user_file(trusted);
    NtlmContext server;
    std::string error;
    EXPECT_TRUE(server.start_acceptor(&error)) << error;
}

// The directory that is to hold the passwords, as (mode, owner, written).
TEST_F(NtlmTest, UserFileWriterRefusesADirectoryOthersCanTamperWith) {
    const uid_t nobody = 65534;
    struct Case {
        const char* name;
        mode_t mode;
        bool foreign_owner;
        bool written;
    } cases[] = {
        {"private", 0700, false, true},
        {"readable by all", 0755, false, true},
        {"shared with the sticky bit", 01777, false, true},
        {"writable by all", 0777, false, false},
        {"writable by the group", 0770, false, false},
        {"owned by another user", 0755, true, false},
    };
    int n = 0;
    // The sticky bit is what separates 01777 from 0777: with it, other users can't rename or
    // delete a file they don't own, so the written file can't be exchanged by them.
    for (const Case& c : cases) {
        if (c.foreign_owner && geteuid() != 0) continue;  // only root can hand a directory over
        std::string dir = dir_.path() + "/d" + std::to_string(n++);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        if (c.foreign_owner) {
            // Root could write here despite the owner, so the refusal has to come from the
            // writer's own check and not from the kernel.
            ASSERT_EQ(chown(dir.c_str(), nobody, nobody), 0);
        }
        std::string path = dir + "/users";
        EXPECT_EQ(platform::ntlm_user_file_put(path, "TESTDOM", "alice", "s3cret"),
                  c.written ? 0 : platform::kErrorAccessDenied)
            << c.name;
        struct stat st {};
        // The file has to exist exactly in the cases marked as written, so a refusal that still
        // leaves one behind fails here.
        EXPECT_EQ(lstat(path.c_str(), &st) == 0, c.written) << c.name;
        // Nothing, not even a temporary file, is left in a refused directory.
        if (!c.written) {
            std::vector<std::string> left;
            for (const auto& entry : std::filesystem::directory_iterator(dir)) left.push_back(entry.path().string());
            EXPECT_TRUE(left.empty()) << c.name << ": " << (left.empty() ? "" : left[0]);
        }
    }
}

TEST_F(NtlmTest, AccountStoreWritesCredentialsTheMechanismAccepts) {
    platform::set_account_store_dir(dir_.path() + "/accounts");
    ASSERT_EQ(platform::account_add("carol", "pa55word", "", 0), 0);
    // The password given for dave below is the right one, so the disabled flag alone causes that
    // refusal.
    ASSERT_EQ(platform::account_add("dave", "pw", "", platform::kUfAccountDisable), 0);
    std::string path = dir_.path() + "/ntlm-users";
    // The three refused calls come before the good one. The file then holds carol's line and
    // nothing else, so none of them wrote an entry.
    EXPECT_EQ(platform::account_write_ntlm_credentials(path, "carol", "wrong"), platform::kErrorLogonFailure);
    EXPECT_EQ(platform::account_write_ntlm_credentials(path, "nobody", "x"), platform::kNerrUserNotFound);
    EXPECT_EQ(platform::account_write_ntlm_credentials(path, "dave", "pw"), platform::kErrorAccountDisabled);
    // The password is checked against the store first, and the line takes the stored spelling
    // "carol" and not the "CAROL" passed in.
    ASSERT_EQ(platform::account_write_ntlm_credentials(path, "CAROL", "pa55word"), 0);
    EXPECT_EQ(read_text(path), platform::computer_name() + ":carol:pa55word\n");

    platform::set_ntlm_user_file(path);
    NtlmContext client, server;
    std::string error;
    ASSERT_TRUE(client.start_initiator("carol", platform::computer_name(), "localhost", &error)) << error;
    ASSERT_TRUE(server.start_acceptor(&error)) << error;
    // The handshake is written out so that the state after each token can be checked: the client
    // sends, the server challenges, the client completes, the server completes. The buffers swap
    // roles as input and output between the steps.
    Bytes a, b;
    ASSERT_EQ(client.step(Bytes{}, &a, &error), NtlmContext::Step::kContinue) << error;
    ASSERT_EQ(server.step(a, &b, &error), NtlmContext::Step::kContinue) << error;
    ASSERT_EQ(client.step(b, &a, &error), NtlmContext::Step::kComplete) << error;
    ASSERT_EQ(server.step(a, &b, &error), NtlmContext::Step::kComplete) << error;
    std::string user, domain;
    ASSERT_TRUE(server.peer(&user, &domain));
    EXPECT_EQ(user, "carol");
    EXPECT_EQ(domain, platform::computer_name());
    // Ends the use of this test's directory as the account store, which would otherwise stay set
    // for later tests.
    platform::set_account_store_dir("");
}

}  // namespace
