// The shared-port endpoint over real local and loopback sockets: naming,
// the hand-over message (whole, in pieces, with another tag, from another
// user), a client reaching a daemon through a test shared-port server and
// through this host's bypass, the hand-over of the endpoint to a child
// process, the serialized form from a parent that does not parse, and the
// daemon's addresses behind the shared port.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../peers/shared_port_server.h"
#include "platform/socket_handover.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/framework_fixture.h"
#include "varkel_daemon_core.v6/shared_port_endpoint.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/selector.h"
#include "varkel_io/messaging/shared_port_client.h"
#include "varkel_io/messaging/sinful.h"
#include "varkel_io/messaging/stream_routes.h"
#include "varkel_utils/net/host_identity.h"

namespace {

// Real time is unavoidable where another thread answers: a generous bound.
bool eventually(const std::function<bool()>& done) {
    // The steady clock is used so that a change of the system time cannot shorten or stretch the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look after the deadline, since the condition may have become true during the final
    // sleep.
    return done();
}

// A raw client of an endpoint: connected, the pid read.
int connect_raw(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed above, so copying at most one byte less than the field holds leaves
    // the path terminated even when it is cut short.
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    int32_t pid = 0;
    // The endpoint speaks first on a new connection. MSG_WAITALL keeps a short read from yielding
    // half a pid, and the pid must be our own because the endpoint runs in this same process.
    EXPECT_EQ(recv(fd, &pid, sizeof pid, MSG_WAITALL), static_cast<ssize_t>(sizeof pid));
    EXPECT_EQ(pid, getpid());
    return fd;
}

// The hand-over message with `tag`, cut at `cuts`, the descriptor riding
// with the first piece.
void send_in_pieces(int channel, int fd, int32_t tag, const std::vector<size_t>& cuts) {
    // The tag fills the first four bytes and the rest stays zero.
    unsigned char message[kSharedPortHandOverSize] = {};
    memcpy(message, &tag, sizeof tag);
    size_t at = 0;
    // One more piece than there are cuts: {1, 7, 200} gives the bytes 0 to 1, 1 to 7, 7 to 200 and
    // 200 to the end, while an empty list sends the whole message at once. Cuts must ascend and
    // stay below the message size. A failed ASSERT leaves this helper but not the test that called
    // it.
    for (size_t i = 0; i <= cuts.size(); ++i) {
        size_t end = i < cuts.size() ? cuts[i] : sizeof message;
        if (i == 0) {
            ASSERT_TRUE(platform::send_bytes_with_socket(channel, fd, message, end));
        } else {
            // MSG_NOSIGNAL turns a channel closed by the endpoint into a failed send; otherwise
            // SIGPIPE would end the whole test process.
            ASSERT_EQ(send(channel, message + at, end - at, MSG_NOSIGNAL), static_cast<ssize_t>(end - at));
        }
        at = end;
        // The pause gives the endpoint time to read this piece on its own, before the next one
        // joins it in the socket buffer.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The daemon's side of a connection: reads one int, answers it doubled.
void answer_doubled(ReliSock& s) {
    // The timeout makes a silent peer fail the read instead of blocking the test for good.
    s.timeout(20);
    int value = 0;
    s.decode();
    ASSERT_TRUE(s.code(value));
    ASSERT_TRUE(s.end_of_message());
    s.encode();
    int doubled = value * 2;
    ASSERT_TRUE(s.code(doubled));
    ASSERT_TRUE(s.end_of_message());
}

// Sends `value` as a message and reads the int that comes back.
int ask(ReliSock& client, int value) {
    // Blocks until the answer arrives, so the answering side must run in another thread or
    // process. Where both sides share one thread, as in the shared-port server test, the steps are
    // written out around the event loop instead.
    client.timeout(20);
    client.encode();
    EXPECT_TRUE(client.code(value));
    EXPECT_TRUE(client.end_of_message());
    client.decode();
    // The checks below do not stop the function, so a failed read hands this value back and the
    // caller's comparison fails too.
    int answer = -1;
    EXPECT_TRUE(client.code(answer));
    EXPECT_TRUE(client.end_of_message());
    return answer;
}

// Gives each test a socket directory path of its own and the real clock, which the socket waits
// and helper threads here depend on.
class SharedPortEndpointTest : public FrameworkTest {
protected:
    void SetUp() override {
        FrameworkTest::SetUp();
        set_clock_services(system_clock_services());
        // Just the path is set here. The endpoint creates the directory when it starts listening,
        // unless a test has made it beforehand with a mode of its own.
        socket_dir_ = path("sock");
        param_table_set("DAEMON_SOCKET_DIR", socket_dir_.c_str());
        reset_stream_route_services();
    }
    void TearDown() override {
        reset_stream_route_services();
        FrameworkTest::TearDown();
    }
    std::string socket_dir_;
};

TEST_F(SharedPortEndpointTest, NamesAreThePidARandomPartAndACount) {
    SharedPortEndpoint first, second, given("collector");
    // The process id, an underscore and four hex digits, then optionally an underscore and a
    // count.
    const std::regex form(std::to_string(getpid()) + "_[0-9a-f]{4}(_([0-9]+))?");
    std::cmatch a, b;
    ASSERT_TRUE(std::regex_match(first.shared_port_id(), a, form)) << first.shared_port_id();
    ASSERT_TRUE(std::regex_match(second.shared_port_id(), b, form)) << second.shared_port_id();
    // The 5 covers the underscore and the four hex digits: for pid 1234 the prefix is nine
    // characters, such as 1234_ab12. Endpoints of one process share it and differ in the count.
    const std::string prefix = std::string(first.shared_port_id()).substr(0, std::to_string(getpid()).size() + 5);
    EXPECT_EQ(std::string(second.shared_port_id()).rfind(prefix, 0), 0u);
    // A name without a count stands for 0, so 1234_ab12 is followed by 1234_ab12_1. Endpoints made
    // earlier in the same process move the count on, which is why the test compares the two names
    // and expects no fixed number.
    const int n = a[2].matched ? std::stoi(a[2]) : 0;
    EXPECT_EQ(std::stoi(b[2]), n + 1);
    EXPECT_STREQ(given.shared_port_id(), "collector");
}

TEST_F(SharedPortEndpointTest, ListeningMakesAPrivateSocketDirectoryAndStoppingCleansUp) {
    SharedPortEndpoint endpoint("ep1");
    endpoint.reconfig();
    EXPECT_EQ(endpoint.local_address(), nullptr);
    ASSERT_TRUE(endpoint.StartListener());
    struct stat st;
    ASSERT_EQ(stat(socket_dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(std::string(endpoint.pipe_name()), socket_dir_ + "/ep1");
    // lstat looks at the entry itself, so a symbolic link to a socket would not pass.
    ASSERT_EQ(lstat(endpoint.pipe_name(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    Sinful local(endpoint.local_address());
    EXPECT_STREQ(local.getSharedPortID(), "ep1");
    // The endpoint has no TCP port of its own: port 0 together with the socket name is what tells
    // a client on this host to use the local socket.
    EXPECT_STREQ(local.portText(), "0");
    // Creating the pipe a second time counts as success and is merely logged.
    EXPECT_TRUE(endpoint.create_pipe());
    EXPECT_TRUE(logged("SharedPortEndpoint: listener already created.\n"));
    // Copied now, because the name is needed after the endpoint has stopped.
    const std::string file = endpoint.pipe_name();
    endpoint.stop_listening();
    EXPECT_FALSE(endpoint.thread_running());
    EXPECT_FALSE(endpoint.listening());
    EXPECT_NE(lstat(file.c_str(), &st), 0);
}

TEST_F(SharedPortEndpointTest, UnusableSettingsFailTheCallInsteadOfEndingTheProcess) {
    {
        param_table_set("DAEMON_SOCKET_DIR", "");
        SharedPortEndpoint endpoint("ep");
        EXPECT_FALSE(endpoint.StartListener());
        EXPECT_TRUE(logged("DAEMON_SOCKET_DIR is not set"));
    }
    {
        // Another user's directory, or one everybody may write, is refused.
        ASSERT_EQ(mkdir(socket_dir_.c_str(), 0777), 0);
        // mkdir applies the umask, so 0777 may come out as 0755; chmod sets the open mode the test
        // needs.
        ASSERT_EQ(chmod(socket_dir_.c_str(), 0777), 0);
        param_table_set("DAEMON_SOCKET_DIR", socket_dir_.c_str());
        SharedPortEndpoint endpoint("ep");
        EXPECT_FALSE(endpoint.StartListener());
        EXPECT_TRUE(logged("must belong to uid"));
    }
}

TEST_F(SharedPortEndpointTest, HandOverInPiecesIsReassembledAndAnotherTagIgnored) {
    SharedPortEndpoint endpoint("pieces");
    endpoint.reconfig();
    ASSERT_TRUE(endpoint.StartListener());
    ReliSock passed, kept;
    // A connected pair stands in for a client's connection: one end is handed over, the other
    // stays here to talk to whoever receives it.
    ASSERT_TRUE(passed.make_connected_socket_pair(kept));

    int wrong = connect_raw(endpoint.pipe_name());
    send_in_pieces(wrong, passed.get_file_desc(), 77, {});
    close(wrong);
    int pieces = connect_raw(endpoint.pipe_name());
    // The first cut falls inside the four-byte tag, so the endpoint cannot even tell the kind of
    // message from the first read.
    send_in_pieces(pieces, passed.get_file_desc(), SHARED_PORT_PASS_SOCK, {1, 7, 200});
    close(pieces);
    // The endpoint's own thread does the receiving, so the count has to be polled. Two messages
    // were sent, but the one tagged 77 must not be queued.
    ASSERT_TRUE(eventually([&] { return endpoint.queued() == 1; }));

    ReliSock received;
    endpoint.DoListenerAccept(&received);
    EXPECT_EQ(received.state(), Sock::sock_connect);
    EXPECT_EQ(endpoint.queued(), 0u);
    // The answer comes from a second thread because ask() blocks this one until it has the reply.
    std::thread daemon([&] { answer_doubled(received); });
    EXPECT_EQ(ask(kept, 21), 42);
    daemon.join();

    ReliSock empty;
    // With the queue empty the call returns at once, logs the error and leaves the socket
    // untouched.
    endpoint.DoListenerAccept(&empty);
    EXPECT_TRUE(logged("SharedPortEndpoint: DoListenerAccept: No connections, error.\n"));
    EXPECT_EQ(empty.state(), Sock::sock_virgin);
}

TEST_F(SharedPortEndpointTest, AClientReachesADaemonBehindTheSharedPortServer) {
    DaemonCore* dc = new DaemonCore();
    ASSERT_TRUE(dc->InitAsyncPipe());
    SharedPortEndpoint endpoint("tovrin_test");
    endpoint.reconfig();
    int answered = 0;
    // The handler owns the socket it is given; the unique_ptr closes and frees it after the
    // answer.
    endpoint.set_received_socket_handler([&](ReliSock* s) {
        std::unique_ptr<ReliSock> own(s);
        answer_doubled(*s);
        ++answered;
    });
    ASSERT_TRUE(endpoint.StartListener());
    TestSharedPortServer server;
    // A tick bounds each wait of the loop, should a hand-over never come.
    dc->Register_Timer(1, 1, idle_tick, "tick");
    // RunCycles takes a plain function and a void pointer, so its condition cannot capture
    // anything; this struct carries the counter and the target to it.
    struct Progress {
        int* answered;
        int wanted;
    };
    auto run_until_answered = [&](int wanted) {
        Progress progress{&answered, wanted};
        dc->RunCycles(
            60, [](void* p) { return *static_cast<Progress*>(p)->answered >= static_cast<Progress*>(p)->wanted; },
            &progress);
        ASSERT_EQ(answered, wanted);
    };

    ReliSock client;
    ASSERT_EQ(client.connect(server.contact("tovrin_test").c_str(), 0, false), 1);
    client.encode();
    int value = 5;
    ASSERT_TRUE(client.code(value));
    ASSERT_TRUE(client.end_of_message());
    // Client and daemon share this thread. The request waits in the socket buffer until the loop
    // runs, and reading the answer before that would block with nobody to write it.
    run_until_answered(1);
    client.decode();
    int answer = 0;
    ASSERT_TRUE(client.code(answer));
    EXPECT_EQ(answer, 10);

    // On this host, without the server's port: the socket is handed over.
    ReliSock local;
    const std::string bypass = std::string("<") + local_ipv4_text() + ":0?sock=tovrin_test>";
    ASSERT_EQ(local.connect(bypass.c_str(), 0, false), 1);
    local.encode();
    value = 8;
    ASSERT_TRUE(local.code(value));
    ASSERT_TRUE(local.end_of_message());
    run_until_answered(2);
    local.decode();
    ASSERT_TRUE(local.code(answer));
    EXPECT_EQ(answer, 16);

    const std::vector<SharedPortRequest>& seen = server.stop();
    // Two conversations but one request: the second client went past the server.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].command, SHARED_PORT_CONNECT);
    EXPECT_EQ(seen[0].id, "tovrin_test");
    EXPECT_EQ(seen[0].client_name, "TOOL");
    EXPECT_EQ(seen[0].extra, 0);
    EXPECT_TRUE(seen[0].handed_over);
    EXPECT_TRUE(logged("SharedPort PipeListenerHelper got messages from Listener thread:\n"));
    endpoint.stop_listening();
}

TEST_F(SharedPortEndpointTest, AProcessOfAnotherUserCannotHandOver) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another uid";
    // Open the directory and the socket to everybody, so only the endpoint's
    // own check stands between the other user and the daemon.
    ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
    ASSERT_EQ(mkdir(socket_dir_.c_str(), 0711), 0);
    // 0711 lets other users pass through the directory without listing it; chmod again makes the
    // mode independent of the umask.
    ASSERT_EQ(chmod(socket_dir_.c_str(), 0711), 0);
    SharedPortEndpoint endpoint("guarded");
    endpoint.reconfig();
    ASSERT_TRUE(endpoint.StartListener());
    // The socket file exists only after listening has begun, and connecting to it takes write
    // permission.
    ASSERT_EQ(chmod(endpoint.pipe_name(), 0777), 0);
    ReliSock passed, kept;
    ASSERT_TRUE(passed.make_connected_socket_pair(kept));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The log file stays root's: the other user logs nowhere.
        reset_debug_log();
        // The group goes first, since a process that has given up root may no longer change it.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        bool handed = SharedPortClient().hand_over_socket(passed, "guarded", "");
        // _exit skips the exit handlers and buffered output that the child copied from the test
        // process.
        _exit(handed ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not switch user; 1: the hand-over went through";
    // The thread serves clients in turn: once root's hand-over is queued,
    // the other user's has been refused.
    EXPECT_TRUE(SharedPortClient().hand_over_socket(passed, "guarded", ""));
    ASSERT_TRUE(eventually([&] { return endpoint.queued() == 1; }));
    endpoint.DoListenerAccept(nullptr);
    EXPECT_TRUE(logged("refused a hand-over from a process of another user"));
}

TEST_F(SharedPortEndpointTest, AnEndpointSerializedIntoAChildReceivesTheNextHandOver) {
    std::string text;
    std::string id;
    {
        SharedPortEndpoint parent;
        parent.reconfig();
        // The parent creates the socket without starting a listener, which leaves the coming
        // connection for the child to accept.
        ASSERT_TRUE(parent.create_pipe());
        id = parent.shared_port_id();
        ASSERT_TRUE(parent.serialize(text));
        ASSERT_TRUE(parent.serialize(text = ""));
        EXPECT_TRUE(logged("SharedPortEndpoint::serialize called when inheritable_to_child already has a value\n"));
        EXPECT_EQ(text.rfind(std::string(parent.pipe_name()) + "*", 0), 0u);
        // Text after the endpoint's own part must be handed back by the adoption, so that a caller
        // can go on parsing there.
        text += "rest";
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The forked child holds the same open descriptors, so the number in the text is valid
            // here. Test assertions made in the child would not reach the parent; each failing
            // step therefore has its own exit code, from 2 to 7.
            SharedPortEndpoint adopted;
            const char* rest = adopted.adopt_serialized(text.c_str());
            if (!rest || std::string(rest) != "rest" || id != adopted.shared_port_id()) _exit(2);
            Selector selector;
            if (!adopted.AddListenerToSelector(selector)) _exit(3);
            selector.set_wait(20);
            selector.execute();
            if (!adopted.CheckListenerReady(selector)) _exit(4);
            ReliSock received;
            adopted.DoListenerAccept(&received);
            if (received.state() != Sock::sock_connect) _exit(5);
            received.timeout(20);
            received.decode();
            int value = 0;
            if (!received.code(value) || !received.end_of_message()) _exit(6);
            received.encode();
            value += 1000;
            if (!received.code(value) || !received.end_of_message()) _exit(7);
            _exit(0);
        }
        // The parent lets the child own the socket file from now on.
        parent.forget_pipe_name();
        ReliSock passed, kept;
        ASSERT_TRUE(passed.make_connected_socket_pair(kept));
        ASSERT_TRUE(SharedPortClient().hand_over_socket(passed, id.c_str(), nullptr));
        passed.close();
        // Adding 1000 marks the child as the one that answered: 7 comes back as 1007.
        EXPECT_EQ(ask(kept, 7), 1007);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST_F(SharedPortEndpointTest, SerializedFormsThatDoNotParseFailTheAdoption) {
    int file = open(path("plain").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    ReliSock unlistened;
    // Gives the socket a descriptor without making it listen.
    ASSERT_TRUE(unlistened.assign(CP_IPV4));
    const std::string dir = socket_dir_ + "/";
    // The valid form is path*descriptor*. These cases include a missing star, a descriptor that is
    // no number, no closing star, a negative number, an ordinary file, a socket that does not
    // listen, and an id with a space in it.
    const std::string cases[] = {
        "",
        "no-star-at-all",
        dir + "ep*abc*",
        dir + "ep*12",
        dir + "ep*-3*",
        dir + "ep*" + std::to_string(file) + "*",
        dir + "ep*" + std::to_string(unlistened.get_file_desc()) + "*",
        dir + "bad id*" + std::to_string(file) + "*",
    };
    for (const std::string& c : cases) {
        SharedPortEndpoint endpoint("x");
        EXPECT_EQ(endpoint.adopt_serialized(c.c_str()), nullptr) << c;
        EXPECT_FALSE(endpoint.listening()) << c;
    }
    EXPECT_TRUE(logged("Failed to parse serialized shared-port information at offset"));
    close(file);
}

TEST_F(SharedPortEndpointTest, RemoteAddressesComeFromTheServersRecordFile) {
    SharedPortEndpoint endpoint("ep7");
    endpoint.reconfig();
    EXPECT_EQ(endpoint.remote_address(), nullptr);  // not listening
    ASSERT_TRUE(endpoint.StartListener());

    param_table_set("SHARED_PORT_DAEMON_AD_FILE", "");
    EXPECT_EQ(endpoint.remote_address(), nullptr);
    EXPECT_TRUE(logged("SHARED_PORT_DAEMON_AD_FILE must be defined"));

    const std::string ad = path("shared_port_ad");
    param_table_set("SHARED_PORT_DAEMON_AD_FILE", ad.c_str());
    // The temporary stream closes at the end of the statement, so the record is on disk before the
    // endpoint reads it.
    std::ofstream(ad) << "Name = \"server\"\n";
    EXPECT_EQ(endpoint.remote_address(), nullptr);
    EXPECT_TRUE(logged("SharedPortEndpoint: failed to find MyAddress in ad from " + ad + ".\n"));

    // The private address is nested in the main one, so its angle brackets are written as %3c and
    // %3e.
    std::ofstream(ad) << "MyAddress = \"<10.0.0.5:9618?PrivAddr=%3c192.168.1.5:9618%3e>\"\n"
                      << "SharedPortCommandSinfuls = \"<10.0.0.5:9618> <10.0.0.6:9618>\"\n";
    endpoint.reload_remote_address();
    ASSERT_NE(endpoint.remote_address(), nullptr);
    Sinful main(endpoint.remote_address());
    EXPECT_STREQ(main.getSharedPortID(), "ep7");
    EXPECT_STREQ(main.hostText(), "10.0.0.5");
    Sinful priv(main.privateAddress());
    EXPECT_STREQ(priv.getSharedPortID(), "ep7");
    const std::vector<Sinful>& all = endpoint.remote_addresses();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_STREQ(all[1].hostText(), "10.0.0.6");
    EXPECT_STREQ(all[1].getSharedPortID(), "ep7");
    // The record gives the second address no private part; it takes over the one from MyAddress,
    // with the endpoint's id already added.
    EXPECT_STREQ(all[1].privateAddress(), main.privateAddress());
    endpoint.stop_listening();
    EXPECT_EQ(endpoint.remote_address(), nullptr);
}

TEST_F(SharedPortEndpointTest, UseSharedPortFollowsTheSettings) {
    std::string reason;
    EXPECT_TRUE(SharedPortEndpoint::use_shared_port(&reason));
    param_table_set("USE_SHARED_PORT", "false");
    EXPECT_FALSE(SharedPortEndpoint::use_shared_port(&reason));
    EXPECT_EQ(reason, "USE_SHARED_PORT=false");
    // The setting prefixed with the daemon's own name, TOOL here, overrides the general one, which
    // is still false. The reason is optional, so null may be passed.
    param_table_set("TOOL_USE_SHARED_PORT", "true");
    EXPECT_TRUE(SharedPortEndpoint::use_shared_port(nullptr));
}

}  // namespace
