// The shared-port client over real local and loopback sockets: which ids it
// accepts, the connect request it sends to a server, the name it gives, and
// the wait for a busy endpoint through the clock seam's sleep.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../varkel_utils/log/debug_log_fixture.h"
#include "platform/socket_handover.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_io/messaging/shared_port_client.h"
#include "varkel_io/messaging/stream_routes.h"

namespace {

// A bare local listener standing in for an endpoint.
int listen_at(const std::string& path, int backlog) {
    // The address is zeroed and the copy stops one byte short of sun_path, so the path always ends
    // in a zero byte.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd, backlog), 0);
    return fd;
}

// A zero timeout makes poll return at once: 1 when a connection sits in the listener's queue, 0
// when none does. The connection is not accepted, so the queue stays as it was.
bool connection_waiting(int listener) {
    pollfd p{listener, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

class SharedPortClientTest : public DebugLogTest {
protected:
    // The socket directory parameter is set to the fixture's dir_, so a listener bound at
    // path("busy") is the one the client finds under the id "busy".
    void SetUp() override {
        DebugLogTest::SetUp();
        param_table_set("IPV4_ADDRESS", "127.0.0.1");
        param_table_set("DAEMON_SOCKET_DIR", dir_.c_str());
        install_buffer(0);
        // Both are function-local statics that outlive a test, so records and hooks left by an
        // earlier test in the same process are dropped here.
        sleeps().clear();
        on_sleep() = nullptr;
        ClockSeam seam = system_clock_services();
        // The fake sleep returns without waiting. It records the wait before calling the hook, so
        // the hook's argument counts from 1: it gets 2 during the second wait.
        seam.sleep_ms = [](int ms) {
            sleeps().push_back(ms);
            if (on_sleep()) on_sleep()(static_cast<int>(sleeps().size()));
        };
        set_clock_services(seam);
    }
    // Undoes the stream routes that a test may have replaced, before the base fixture is torn
    // down.
    void TearDown() override {
        reset_stream_route_services();
        DebugLogTest::TearDown();
    }
    static std::vector<int>& sleeps() {
        static std::vector<int> s;
        return s;
    }
    // Returned by reference so that a test can assign a hook; an empty function means that a sleep
    // is only recorded.
    static std::function<void(int)>& on_sleep() {
        static std::function<void(int)> f;
        return f;
    }
    bool logged(const std::string& text) { return buffer_text().find(text) != std::string::npos; }
};

TEST_F(SharedPortClientTest, IdsAreLettersDigitsDashDotAndUnderscore) {
    struct Case {
        const char* id;
        bool legal;
    };
    // The empty id is legal while a null one is not. Dots are fine inside an id, but "." and ".."
    // alone are refused, since as file names they mean directories. The \xc3\xa9 case is a letter
    // outside ASCII.
    const Case cases[] = {
        {"", true},     {"collector", true}, {"123_4f2a_1", true}, {"a-b.c_D9", true},
        {"a b", false}, {"a/b", false},      {"a:b", false},       {"..", false},
        {".", false},   {"a\\b", false},     {"\xc3\xa9", false},  {nullptr, false},
    };
    for (const Case& c : cases) EXPECT_EQ(shared_port_id_is_legal(c.id), c.legal) << (c.id ? c.id : "null");
}

TEST_F(SharedPortClientTest, AnIllegalIdIsRefusedWithoutReachingTheSocketDirectory) {
    // A real listener waits at the very name the illegal id would lead to. Without it a failed
    // connect would look the same as a refusal; with it, a client that skipped the check would
    // leave a connection waiting.
    int listener = listen_at(path("a:b"), 4);
    ReliSock passed, kept;
    ASSERT_TRUE(passed.make_connected_socket_pair(kept));
    EXPECT_FALSE(SharedPortClient().hand_over_socket(passed, "a:b", " as requested by test"));
    EXPECT_TRUE(
        logged("ERROR: SharedPortClient: refusing to connect to shared port as requested by test, because "
               "specified id is illegal! (a:b)\n"));
    EXPECT_FALSE(connection_waiting(listener));
    EXPECT_GE(passed.get_file_desc(), 0);  // the caller's socket stays open
    close(listener);
}

TEST_F(SharedPortClientTest, ABusyEndpointIsWaitedForThroughTheSleepSeam) {
    const std::string endpoint = path("busy");
    // On Linux a backlog of 0 still admits one pending connection, so the single filler below is
    // enough to fill the queue.
    int listener = listen_at(endpoint, 0);
    // Fills the endpoint's queue: the next connect finds it busy.
    int filler = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, endpoint.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ReliSock passed, kept;
    ASSERT_TRUE(passed.make_connected_socket_pair(kept));

    // Never free: five waits of three seconds, then failure.
    EXPECT_FALSE(SharedPortClient().hand_over_socket(passed, "busy", nullptr));
    // Five entries of 3000, not the pair 5 and 3000. The count also shows that no sixth wait
    // follows the last failed attempt.
    EXPECT_EQ(sleeps(), std::vector<int>(5, 3000));
    EXPECT_TRUE(logged("SharedPortClient: pipe id 'busy' " + endpoint + " is busy, waiting\n"));
    EXPECT_TRUE(logged("ERROR: SharedPortClient: Wait for named pipe id 'busy' " + endpoint + " for sending failed"));

    // Freed during the second wait: the endpoint answers and gets the
    // descriptor with the 376-byte message.
    sleeps().clear();
    // The thread, the descriptor and the buffer live outside the hook because they are used after
    // it returns. The endpoint thread writes the last two, so they are read only after the join.
    std::thread endpoint_side;
    int received = -1;
    unsigned char message[kSharedPortHandOverSize] = {};
    on_sleep() = [&](int n) {
        // The first wait ends with the queue still full, which forces a second one. Freeing it
        // during the second lets the next attempt through, hence exactly two recorded sleeps.
        if (n != 2) return;
        close(accept(listener, nullptr, nullptr));  // the filler
        // The hook runs inside hand_over_socket on the test's own thread, so the endpoint's accept
        // and reads need another thread; accepting here would block the client that is meant to
        // connect.
        endpoint_side = std::thread([&] {
            int client = accept(listener, nullptr, nullptr);
            int32_t pid = 4321;
            // The endpoint speaks first, sending its pid as four raw bytes, which the client logs.
            // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end
            // the test program.
            send(client, &pid, sizeof pid, MSG_NOSIGNAL);
            platform::ReceivedDescriptors got;
            size_t have = 0;
            // A stream socket may deliver the message in pieces, so reading goes on until the
            // buffer is full. End of stream or an error leaves the loop, which lets the thread
            // finish and the join return.
            while (have < sizeof message) {
                ssize_t k = platform::receive_bytes(client, message + have, sizeof message - have, got);
                if (k <= 0) break;
                have += static_cast<size_t>(k);
            }
            received = got.first;
            close(client);
        });
    };
    EXPECT_TRUE(SharedPortClient().hand_over_socket(passed, "busy", nullptr));
    endpoint_side.join();
    EXPECT_EQ(sleeps(), std::vector<int>(2, 3000));
    EXPECT_TRUE(logged("SharedPortClient: wait for pipe id 'busy' " + endpoint + " succeeded.\n"));
    EXPECT_TRUE(logged("SharedPortClient: Read PID: 4321\n"));
    int32_t tag = 0;
    // The message is a four-byte tag followed by the record, 376 - 4 = 372 bytes, all zero for
    // this command.
    memcpy(&tag, message, sizeof tag);
    EXPECT_EQ(tag, SHARED_PORT_PASS_SOCK);
    EXPECT_EQ(std::vector<unsigned char>(message + 4, message + sizeof message),
              std::vector<unsigned char>(kSharedPortRecordSize, 0));
    ASSERT_GE(received, 0);
    // An open descriptor alone would not prove which socket arrived. Sending 31 through it and
    // reading 31 from kept, the other end of the pair, shows that it is the passed socket.
    ReliSock far_end;
    ASSERT_TRUE(far_end.assign_received(received));
    far_end.encode();
    int value = 31;
    ASSERT_TRUE(far_end.code(value) && far_end.end_of_message());
    kept.decode();
    int got = 0;
    ASSERT_TRUE(kept.code(got) && kept.end_of_message());
    EXPECT_EQ(got, 31);
    close(filler);
    close(listener);
}

TEST_F(SharedPortClientTest, NoEndpointUnderTheIdFailsWithTheReason) {
    ReliSock passed, kept;
    ASSERT_TRUE(passed.make_connected_socket_pair(kept));
    EXPECT_FALSE(SharedPortClient().hand_over_socket(passed, "nobody_here", nullptr));
    // The 2 is ENOENT. Only a busy endpoint is waited for; a missing one fails at once, so no
    // sleep is recorded.
    EXPECT_TRUE(logged("ERROR: SharedPortClient: Failed to open named pipe id 'nobody_here' " + path("nobody_here") +
                       " for sending socket: 2 "));
    EXPECT_TRUE(sleeps().empty());
}

TEST_F(SharedPortClientTest, TheConnectRequestNamesTheTargetTheClientAndTheTimeLeft) {
    struct Case {
        int64_t deadline_in;  // 0: none
        int timeout;
        int expected;
    };
    // A deadline wins over the timeout (30 over 5) and one already past gives 0, not a negative
    // number. Without a deadline the timeout is sent, and with neither the field is -1.
    const Case cases[] = {{30, 5, 30}, {-4, 5, 0}, {0, 7, 7}, {0, 0, -1}};
    for (const Case& c : cases) {
        ReliSock client, server;
        ASSERT_TRUE(client.make_connected_socket_pair(server));
        if (c.deadline_in) client.set_deadline_at(clock_services().now() + c.deadline_in);
        client.set_timeout_raw(c.timeout);
        ASSERT_TRUE(SharedPortClient().send_connect_request("tovrin_1", client));
        server.timeout(20);
        server.decode();
        int command = 0, left = 0, extra = -1;
        std::string id, name;
        // The reads follow the order of the fields on the wire. The last one starts at -1 so that
        // the 0 expected below must have come from the message.
        ASSERT_TRUE(server.code(command) && server.code(id) && server.code(name) && server.code(left) &&
                    server.code(extra) && server.end_of_message());
        EXPECT_EQ(command, SHARED_PORT_CONNECT);
        EXPECT_EQ(id, "tovrin_1");
        EXPECT_EQ(name, "TOOL");
        // The clock may move on a second between setting the deadline and sending, so a future
        // deadline allows a difference of 1. The other cases do not depend on that and must match
        // exactly.
        EXPECT_NEAR(left, c.expected, c.deadline_in > 0 ? 1 : 0) << c.deadline_in << " " << c.timeout;
        EXPECT_EQ(extra, 0);
    }
    EXPECT_TRUE(logged("SharedPortClient: sent connection request to "));
}

TEST_F(SharedPortClientTest, ClientNameIsTheLocalNameAndInADaemonItsAddress) {
    EXPECT_EQ(SharedPortClient::client_name(), "TOOL");
    get_mySubSystem()->setLocalName("tool_a");
    EXPECT_EQ(SharedPortClient::client_name(), "tool_a");
    // Starts from the current routes and replaces one member, so the others stay in force.
    // TearDown puts the defaults back.
    StreamRoutes routes = stream_route_services();
    routes.public_command_contact = [] { return std::string("<127.0.0.1:9618>"); };
    set_stream_route_services(routes);
    EXPECT_EQ(SharedPortClient::client_name(), "tool_a <127.0.0.1:9618>");
}

TEST_F(SharedPortClientTest, EveryProcessStartsWithTheSharedPortRoute) {
    // Empty routes are installed first, so the shared-port client found below must come from the
    // reset. The cast gives null both for a missing route and for one of another type.
    set_stream_route_services(StreamRoutes());
    reset_stream_route_services();
    EXPECT_NE(dynamic_cast<SharedPortClient*>(stream_route_services().shared_port.get()), nullptr);
}

}  // namespace
