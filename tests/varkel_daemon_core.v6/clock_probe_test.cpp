// The clock offset probe: the arithmetic on the four stamps, the checks of
// a response (including stamps no clock can give), both sides of the
// exchange over a real loopback pair, and the registered handler in a child
// whose clock runs an hour ahead.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "varkel_daemon_core.v6/clock_probe.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/framework_fixture.h"
#include "varkel_io/messaging/reli_sock.h"

// Checks the clock offset probe from pure arithmetic up to a second process. The first two tests
// feed hand-made stamps to the calculation, the third lets an asking side and a handler thread
// talk over a socket pair, and the last starts this same binary again as a daemon with a shifted
// clock. That child inherits the parent's listening socket, finds its number in an environment
// variable, answers one command and reports its own checks through its exit status. The last two
// tests switch to the system clock services, because the shift is applied to the clock of the
// process.
extern char** environ;

namespace {

constexpr const char* kFakeTimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// The arguments follow the order in which the moments of an exchange happen. A request carries
// just the first, so the tests pass zeros for the other three.
ClockProbePacket stamps(int64_t ld, int64_t ra, int64_t rd, int64_t la) {
    ClockProbePacket p;
    p.local_departure = ld;
    p.remote_arrival = ra;
    p.remote_departure = rd;
    p.local_arrival = la;
    return p;
}

using ClockProbeTest = FrameworkTest;

TEST_F(ClockProbeTest, OffsetAndRangeFromTheFourStamps) {
    struct Case {
        int64_t ld, ra, rd, la;
        int32_t offset, lowest, highest;
    };
    // The expected numbers follow from offset = ((ra - ld) + (rd - la)) / 2 and a range of half
    // the travel time on either side, both divisions dropping the fraction. First row: (61 + 58) /
    // 2 = 59; travel is (104 - 100) - (162 - 161) = 3, half is 1, so 58 to 60. Third row: -7199 /
    // 2 = -3599, and a travel time of 1 halves to 0, so the range closes to one value.
    const Case cases[] = {
        {100, 161, 162, 104, 59, 58, 60},
        {5000, 1401, 1401, 5002, -3600, -3601, -3599},
        {5000, 1401, 1402, 5002, -3599, -3599, -3599},
        {1700000000, 1700000000, 1700000000, 1700000000, 0, 0, 0},
    };
    for (const Case& c : cases) {
        ClockProbePacket request = stamps(c.ld, 0, 0, 0);
        ClockProbePacket response = stamps(c.ld, c.ra, c.rd, c.la);
        // The odd start value shows that the offset was really written, even in the last row,
        // where the right answer is 0.
        int32_t offset = 12345, lowest = 0, highest = 0;
        ASSERT_TRUE(clock_offset_from_stamps(request, response, offset)) << c.ld;
        ASSERT_TRUE(clock_offset_range_from_stamps(request, response, lowest, highest)) << c.ld;
        EXPECT_EQ(offset, c.offset) << c.ld << " " << c.rd;
        EXPECT_EQ(lowest, c.lowest) << c.ld << " " << c.rd;
        EXPECT_EQ(highest, c.highest) << c.ld << " " << c.rd;
    }
}

TEST_F(ClockProbeTest, ResponsesThatFailTheChecksGiveNoOffset) {
    struct Case {
        ClockProbePacket response;
        const char* logged;
    };
    const int64_t big = INT64_MAX, small = INT64_MIN;
    // The first three rows break one rule each: a remote stamp of 0 counts as missing, and the
    // response must repeat the request's departure time, here 100. The last two rows go past the
    // allowed difference by exactly one second, one in each direction.
    const Case cases[] = {
        {stamps(100, 0, 162, 104), "does not have the remote arrival time. Offset will default to 0"},
        {stamps(100, 161, 0, 104), "does not have the remote departure time. Offset will default to 0"},
        {stamps(101, 161, 162, 104), "has a different local departure timestamp. Offset will default to 0"},
        // Stamps whose differences overflow 64 bits, or no clock could show.
        {stamps(100, big, big, small), "too far apart"},
        {stamps(100, small, small, big), "too far apart"},
        {stamps(100, 100 + kClockProbeMaxDifference + 1, 104, 104), "too far apart"},
        {stamps(100, 161, 104 - kClockProbeMaxDifference - 1, 104), "too far apart"},
    };
    for (const Case& c : cases) {
        // A refused response must leave the caller's variables alone, so they start at 7 and are
        // compared with 7 afterwards.
        int32_t offset = 7, lowest = 7, highest = 7;
        ClockProbePacket request = stamps(100, 0, 0, 0);
        EXPECT_FALSE(clock_offset_from_stamps(request, c.response, offset)) << c.logged;
        EXPECT_FALSE(clock_offset_range_from_stamps(request, c.response, lowest, highest)) << c.logged;
        EXPECT_EQ(offset, 7);
        EXPECT_EQ(lowest, 7);
        EXPECT_TRUE(logged(c.logged)) << c.logged;
    }
    // The largest differences allowed still fit the 32-bit results.
    int32_t lowest = 0, highest = 0;
    // Here the differences are exactly plus and minus the limit. They cancel to an offset of 0,
    // while the travel time is twice the limit, so half of it reaches the limit on both sides.
    ClockProbePacket edge = stamps(0, kClockProbeMaxDifference, -kClockProbeMaxDifference, 0);
    ASSERT_TRUE(clock_offset_range_from_stamps(stamps(0, 0, 0, 0), edge, lowest, highest));
    EXPECT_EQ(lowest, -kClockProbeMaxDifference);
    EXPECT_EQ(highest, kClockProbeMaxDifference);
}

TEST_F(ClockProbeTest, ExchangeOverALoopbackPair) {
    ReliSock asking, daemon;
    ASSERT_TRUE(asking.make_connected_socket_pair(daemon));
    asking.timeout(20);
    daemon.timeout(20);
    // Both ends stamp from the same test clock, so the four stamps agree and the offset has to be
    // exactly 0.
    testclock::now() = 1700000000;
    int handled = -1;
    // The handler needs its own thread since each side waits for the other's packet. Its result is
    // read after join(), which makes the write to handled visible here.
    std::thread server([&] { handled = time_offset_receive_tarnel_stub(nullptr, DC_TIME_OFFSET, &daemon); });
    int32_t offset = 99;
    ASSERT_TRUE(time_offset_tarnel(&asking, offset));
    server.join();
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(offset, 0);
    EXPECT_TRUE(logged("time_offset_receive_tarnel_stub() sent back response packet!\n"));

    // No departure time: the daemon stays silent and the asking side fails
    // while receiving once the daemon hangs up.
    std::thread silent([&] {
        handled = time_offset_receive_tarnel_stub(nullptr, DC_TIME_OFFSET, &daemon);
        daemon.close();
    });
    ClockProbePacket response;
    // A default packet has no departure time. The handler still returns 1 for it, so the refusal
    // shows in the log and in the missing response, not in the return value.
    EXPECT_FALSE(time_offset_send_tarnel(&asking, ClockProbePacket(), response));
    silent.join();
    EXPECT_EQ(handled, 1);
    EXPECT_TRUE(logged("Received a time offset request but the local departure time was empty."));
    EXPECT_TRUE(logged("time_offset_send_tarnel() failed to receive response packet from remote daemon\n"));
}

// The daemon of the next test, run in a child under the fake clock: serves
// one DC_TIME_OFFSET through the framework's command table on the listening
// descriptor it inherited.
TEST_F(ClockProbeTest, DaemonChildWithFakeClock) {
    const char* fd_text = std::getenv("VARKEL_CLOCK_PROBE_LISTENER");
    if (!fd_text) GTEST_SKIP() << "runs only as the child of OffsetOfADaemonAnHourAhead";
    // The preloaded library shifts the system's clock, so the child has to read that one and not
    // the test clock.
    set_clock_services(system_clock_services());
    DaemonCore dc;
    ASSERT_EQ(register_time_offset_command(dc), DC_TIME_OFFSET);
    int accepted = accept(atoi(fd_text), nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    auto conn = std::make_unique<ReliSock>();
    ASSERT_TRUE(conn->assign_descriptor(accepted));
    conn->timeout(20);
    // The command number travels as a message of its own. It is read here, as a daemon's loop
    // would do before it calls a handler, and the handler then finds the probe packet next on the
    // stream.
    int command = 0;
    conn->decode();
    ASSERT_TRUE(conn->code(command));
    ASSERT_TRUE(conn->end_of_message());
    const CommandEntry* entry = nullptr;
    for (int i = 0; i < dc.commandSlotsInUse(); ++i) {
        if (dc.commandEntry(i)->command == command) entry = dc.commandEntry(i);
    }
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->handler_descrip, "time_offset_tarnel_stub");
    EXPECT_EQ(entry->perm, DAEMON);
    EXPECT_EQ(entry->handler(entry->service, command, conn.get()), 1);
}

TEST_F(ClockProbeTest, OffsetOfADaemonAnHourAhead) {
    if (access(kFakeTimeLibrary, R_OK) != 0)
        GTEST_SKIP() << "libfaketime is not installed (" << kFakeTimeLibrary << ")";
    set_clock_services(system_clock_services());
    ReliSock listener;
    ASSERT_TRUE(listener.bind(CP_IPV4, false, 0, true));
    // Listening starts before the child does, so the parent's connect can succeed while the child
    // is still starting up; the connection waits in the queue until accept.
    ASSERT_TRUE(listener.listen());
    // Without this the descriptor would close at exec, and the number passed in the environment
    // would name nothing in the child.
    ASSERT_TRUE(listener.set_inheritable(1));
    const int port = listener.local_port();

    std::vector<std::string> env_text = {"VARKEL_CLOCK_PROBE_LISTENER=" + std::to_string(listener.get_file_desc()),
                                         std::string("LD_PRELOAD=") + kFakeTimeLibrary, "FAKETIME=+1h",
                                         "FAKETIME_DONT_FAKE_MONOTONIC=1",
                                         // In sanitizer builds the preloaded clock library comes before
                                         // the sanitizer's runtime, which it accepts when told so; and
                                         // the runtime must not read the clock under its allocator lock
                                         // before the library is set up (daemon_handle_test.cpp).
                                         "ASAN_OPTIONS=verify_asan_link_order=0:"
                                         "allocator_release_to_os_interval_ms=-1"};
    // Inherited copies of the variables set above are left out, since with two entries of one name
    // it is unclear which one counts. The prefix FAKETIME without an equals sign also catches its
    // longer relatives.
    for (char** e = environ; *e; ++e) {
        if (strncmp(*e, "LD_PRELOAD=", 11) != 0 && strncmp(*e, "FAKETIME", 8) != 0 &&
            strncmp(*e, "ASAN_OPTIONS=", 13) != 0) {
            env_text.push_back(*e);
        }
    }
    std::vector<char*> env;
    // These pointers lead into the strings of env_text, which must therefore stay unchanged until
    // the spawn is done.
    for (std::string& s : env_text) env.push_back(&s[0]);
    env.push_back(nullptr);
    std::string filter = "--gtest_filter=ClockProbeTest.DaemonChildWithFakeClock";
    char exe[] = "/proc/self/exe";
    char* argv[] = {exe, &filter[0], nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, exe, nullptr, nullptr, argv, env.data()), 0);
    // The child has its own copy by now. With the parent's copy closed, a child that dies early
    // takes the port with it, and the parent gets an error instead of waiting on a queue nobody
    // serves.
    listener.close();

    ReliSock asking;
    asking.timeout(20);
    const std::string contact = "<127.0.0.1:" + std::to_string(port) + ">";
    ASSERT_EQ(asking.connect(contact.c_str(), 0, false), 1);
    asking.encode();
    int command = DC_TIME_OFFSET;
    ASSERT_TRUE(asking.code(command));
    ASSERT_TRUE(asking.end_of_message());
    int32_t offset = 0;
    ASSERT_TRUE(time_offset_tarnel(&asking, offset));
    // Stamps are whole seconds, so an exchange that crosses a second boundary may be off by one.
    EXPECT_NEAR(offset, 3600, 1);
    int status = 0;
    // A failed check in the child makes its test run exit with a nonzero status, which is how it
    // fails the parent's test too.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
