// Framework pipes end to end: the pipe-handle table and its id reuse, reads
// and writes on both kinds of ends, registered pipes driven by the event
// loop and the watcher threads, cancellation inside a handler, the pending
// write finished after close, and a child's standard streams through -10
// entries (capture with its cap, Write_Child_Stdin), with real children
// (this test binary started again in a pipe-child mode).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sanitizer.h"
#include "varkel_daemon_core.v6/daemon_core.h"
#include "varkel_daemon_core.v6/framework_fixture.h"
#include "varkel_daemon_core.v6/internal/pipe_end.h"
#include "varkel_utils/jobs/argument_list.h"
#include "varkel_utils/jobs/environment.h"
#include "varkel_utils/strings/mystring.h"

namespace {

// ---- the child side: runs before main when the mode variable is set
const char kPipeChildVariable[] = "VARKEL_PIPE_TEST_CHILD";

// FNV-1a, enough to tell that every byte arrived in order.
unsigned long long digest(const std::string& text) {
    unsigned long long h = 1469598103934665603ull;
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
}

std::string test_text(size_t n) {
    std::string text(n, ' ');
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

int run_pipe_child(const char* mode) {
    // "out:N" / "err:N": N bytes to standard output / error.
    if (strncmp(mode, "out:", 4) == 0 || strncmp(mode, "err:", 4) == 0) {
        std::string text = test_text(static_cast<size_t>(atol(mode + 4)));
        int fd = mode[0] == 'o' ? 1 : 2;
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n <= 0) return 3;
            done += static_cast<size_t>(n);
        }
        return 0;
    }
    // "digest": standard input to its end, then its length and digest.
    if (strcmp(mode, "digest") == 0) {
        std::string text;
        char buffer[65536];
        ssize_t n;
        while ((n = read(0, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) text.append(buffer, static_cast<size_t>(n));
        }
        std::string line = std::to_string(text.size()) + " " + std::to_string(digest(text));
        return write(1, line.data(), line.size()) == static_cast<ssize_t>(line.size()) ? 0 : 3;
    }
    // "no-stdin": closes standard input, says so, and waits to be killed.
    if (strcmp(mode, "no-stdin") == 0) {
        close(0);
        if (write(1, "closed", 6) != 6) return 3;
        alarm(30);
        for (;;) pause();
    }
    return 2;
}

struct PipeChildStarter {
    PipeChildStarter() {
        if (const char* mode = getenv(kPipeChildVariable)) _exit(run_pipe_child(mode));
    }
} g_pipe_child_starter;

// What the reaper saw: pid, and the two capture buffers as they were then.
struct Reaped {
    int pid;
    std::string out;
    std::string err;
    bool has_out;
};
std::vector<Reaped> g_reaped;

constexpr int kNoWaitSignal = 50002;

int capture_reaper(Service*, int pid, int) {
    MyString* out = daemon_core_instance->Child_Output_Buffer(pid, 1);
    MyString* err = daemon_core_instance->Child_Output_Buffer(pid, 2);
    g_reaped.push_back({pid, out ? out->c_str() : "", err ? err->c_str() : "", out != nullptr});
    daemon_core_instance->Send_Signal(getpid(), kNoWaitSignal);
    return 0;
}

class PipeTest : public FrameworkTest {
protected:
    void SetUp() override {
        FrameworkTest::SetUp();
        g_reaped.clear();
        dc_ = new DaemonCore();
        ASSERT_TRUE(dc_->InitAsyncPipe());
        dc_->Register_Signal(DC_SERVICEWAITPIDS, "DC_SERVICEWAITPIDS",
                             static_cast<SignalHandlerMethod>(&DaemonCore::HandleDC_SERVICEWAITPIDS),
                             "HandleDC_SERVICEWAITPIDS()", dc_);
        dc_->Register_Signal(kNoWaitSignal, "no wait", ignore_signal, "ignore_signal");
        // Bounds every wait of the loop to a second of real time.
        dc_->Register_Timer(1, 1, idle_tick, "tick");
        reaper_ = dc_->Register_Reaper("capture reaper", capture_reaper, "capture_reaper");
    }

    int start(const char* mode, int std_fds[3]) {
        ArgumentList args;
        args.add("child");
        Env env;
        env.SetEnv(kPipeChildVariable, mode);
        const std::string exe = self_exe();
        return dc_->Create_Process(exe.c_str(), args, 1, reaper_, 0, 0, &env, nullptr, nullptr, nullptr, std_fds);
    }

    // Runs cycles until `done`, a minute at most in real time (a cycle ends
    // on any event, so their number is no measure of time).
    template <typename Done>
    void run_until(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done() && std::chrono::steady_clock::now() < deadline) dc_->RunCycles(1);
        ASSERT_TRUE(done());
    }

    void run_until_reaped(size_t count) {
        run_until([&] { return g_reaped.size() >= count; });
    }

    DaemonCore* dc_ = nullptr;
    int reaper_ = 0;
};

bool pipe_open(DaemonCore* dc, int id) { return dc->Get_Pipe_FD(id, nullptr) == 1; }

// ---------------------------------------------------------------- the table

TEST_F(PipeTest, IdsStartAt65536AndAreReusedLowestFirst) {
    int first[2];
    ASSERT_TRUE(dc_->Create_Pipe(first));
    EXPECT_EQ(first[0], 65536);
    EXPECT_EQ(first[1], 65537);
    EXPECT_EQ(count_logged("Create_Pipe() success read_handle=65536 write_handle=65537"), 1);
    EXPECT_TRUE(dc_->Close_Pipe(first[0]));
    EXPECT_TRUE(dc_->Close_Pipe(first[1]));
    EXPECT_FALSE(pipe_open(dc_, 65536));
    ASSERT_TRUE(dc_->Create_Pipe(first));
    EXPECT_EQ(first[0], 65536);
    EXPECT_EQ(first[1], 65537);

    // A free slot below the highest is taken first; the highest index
    // drops by one only when its own slot is freed.
    int second[2];
    ASSERT_TRUE(dc_->Create_Pipe(second));
    EXPECT_EQ(second[0], 65538);
    EXPECT_EQ(second[1], 65539);
    dc_->Close_Pipe(65536);
    dc_->Close_Pipe(65539);
    int third[2];
    ASSERT_TRUE(dc_->Create_Pipe(third));
    EXPECT_EQ(third[0], 65536);
    EXPECT_EQ(third[1], 65539);
    EXPECT_EQ(dc_->Close_All_Pipes(), 0);  // only registered ends count
}

TEST_F(PipeTest, CloseDescriptorClosesFrameworkEnds) {
    int ends[2];
    ASSERT_TRUE(dc_->Create_Pipe(ends));
    EXPECT_EQ(dc_->CloseDescriptor(ends[1]), 0);
    EXPECT_FALSE(pipe_open(dc_, ends[1]));
    EXPECT_TRUE(pipe_open(dc_, ends[0]));
}

// ---------------------------------------------------------------- I/O

TEST_F(PipeTest, ReadsAndWritesFollowEachEndsBlockingMode) {
    int ends[2];
    ASSERT_TRUE(dc_->Create_Pipe(ends, false, false, true, false, 4096));
    char buffer[16];
    errno = 0;
    EXPECT_EQ(dc_->Read_Pipe(ends[0], buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(dc_->Write_Pipe(ends[1], "hello", 5), 5);
    EXPECT_EQ(dc_->Read_Pipe(ends[0], buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    dc_->Close_Pipe(ends[1]);
    EXPECT_EQ(dc_->Read_Pipe(ends[0], buffer, sizeof buffer), 0);
    // A reader that has gone: EPIPE, and the daemon lives on.
    ASSERT_TRUE(dc_->Create_Pipe(ends, false, false, false, true, 4096));
    dc_->Close_Pipe(ends[0]);
    errno = 0;
    EXPECT_EQ(dc_->Write_Pipe(ends[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST_F(PipeTest, PendingWriteIsFinishedAfterCloseWithoutBlockingTheCaller) {
    int ends[2];
    ASSERT_TRUE(dc_->Create_Pipe(ends, false, false, false, true, 4096));
    const std::string text = test_text(300000);
    // Far more than the pipe holds: taken whole, the rest kept pending.
    EXPECT_EQ(dc_->Write_Pipe(ends[1], text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
    errno = 0;
    EXPECT_EQ(dc_->Write_Pipe(ends[1], "y", 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_TRUE(dc_->Close_Pipe(ends[1]));  // returns at once; a thread finishes it
    int fd = -1;
    ASSERT_TRUE(dc_->Get_Pipe_FD(ends[0], &fd));
    std::string got;
    char buffer[8192];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) got.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(got.size(), text.size());
    EXPECT_TRUE(got == text);
}

// ---------------------------------------------------------------- the ends' contract

std::string drain_fd(int fd, size_t want) {
    std::string got;
    char buffer[65536];
    while (got.size() < want) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

TEST_F(PipeTest, EndsAnswerWouldBlockEndOfPipeAndBrokenPipeAsErrnos) {
    char buffer[16];
    int ends[2];
    // An empty non-blocking read; then, once the writer closed, 0 every time.
    ASSERT_TRUE(dc_->Create_Pipe(ends, false, false, true, false, 4096));
    errno = 0;
    EXPECT_EQ(dc_->Read_Pipe(ends[0], buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EAGAIN);
    dc_->Close_Pipe(ends[1]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(dc_->Read_Pipe(ends[0], buffer, sizeof buffer), 0);
    dc_->Close_Pipe(ends[0]);
    // A write after the reader went: EPIPE on plain and overlapped ends
    // alike, and no SIGPIPE ends the test.
    for (bool overlapped : {false, true}) {
        SCOPED_TRACE(overlapped);
        ASSERT_TRUE(dc_->Create_Pipe(ends, false, overlapped, false, false, 4096));
        dc_->Close_Pipe(ends[0]);
        errno = 0;
        EXPECT_EQ(dc_->Write_Pipe(ends[1], "x", 1), -1);
        EXPECT_EQ(errno, EPIPE);
        dc_->Close_Pipe(ends[1]);
    }
}

// A megabyte written to a pipe nobody reads yet is accepted whole at once;
// a second write on the non-blocking end is refused while the first is
// pending; the watcher finishes the first as a later reader makes room,
// and only then hands the end back to its handler.
TEST_F(PipeTest, MegabyteToAnUnreadWatchedPipeIsTakenAtOnceAndArrivesInOrder) {
    int ends[2];
    ASSERT_TRUE(dc_->Create_Pipe(ends, false, true, false, true, 4096));
    const std::string text = test_text(1 << 20);
    EXPECT_EQ(dc_->Write_Pipe(ends[1], text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
    errno = 0;
    EXPECT_EQ(dc_->Write_Pipe(ends[1], "y", 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    int handler_calls = 0;
    struct Counter : Service {
        int* calls;
        int handle(int) {
            ++*calls;
            return 1;
        }
    } counter;
    counter.calls = &handler_calls;
    ASSERT_EQ(
        dc_->Register_Pipe(ends[1], "big write", static_cast<PipeHandlerMethod>(&Counter::handle), "count", &counter),
        ends[1]);
    int fd = -1;
    ASSERT_TRUE(dc_->Get_Pipe_FD(ends[0], &fd));
    std::string got = drain_fd(fd, text.size());
    EXPECT_EQ(got.size(), text.size());
    EXPECT_TRUE(got == text);
    run_until([&] { return handler_calls > 0; });
    EXPECT_TRUE(dc_->Cancel_Pipe(ends[1]));
    EXPECT_EQ(dc_->Write_Pipe(ends[1], "z", 1), 1);
    EXPECT_EQ(drain_fd(fd, 1), "z");
}

TEST_F(PipeTest, SecondWriteOnABlockingEndWaitsForTheFirst) {
    int ends[2];
    ASSERT_TRUE(dc_->Create_Pipe(ends, false, true, false, false, 4096));
    int fd = -1;
    ASSERT_TRUE(dc_->Get_Pipe_FD(ends[0], &fd));
    const std::string text = test_text(300000);
    ASSERT_EQ(dc_->Write_Pipe(ends[1], text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
    std::string got;
    std::thread reader([&] { got = drain_fd(fd, text.size() + 4); });
    EXPECT_EQ(dc_->Write_Pipe(ends[1], "tail", 4), 4);
    reader.join();
    EXPECT_TRUE(got == text + "tail");
}

// The hand-over between the main thread and a watcher, on one end.
TEST(PipeEndHandOver, WatchedEventGatesWritesAndRelease) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    close(fds[0]);
    WritePipeEnd end(fds[1], true, true, 4096);
    end.set_wait_limit_ms(50);
    end.mark_registered();
    end.hand_to_watcher();
    errno = 0;
    EXPECT_EQ(end.write("a", 1), -1);  // the watcher owns it
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_FALSE(end.await_release());  // bounded, and logged
    EXPECT_TRUE(end.registered());
    EXPECT_TRUE(end.collect_result());  // handed back
    EXPECT_TRUE(end.await_release());
    EXPECT_FALSE(end.registered());
    end.mark_registered();
    end.hand_to_watcher();
    end.mark_unregistered();
    EXPECT_FALSE(end.registered());
    errno = 0;
    EXPECT_EQ(end.write("a", 1), -1);  // back with us; the reader is gone
    EXPECT_EQ(errno, EPIPE);
}

// ---------------------------------------------------------------- registration

struct ReadProbe : Service {
    int calls = 0;
    bool cancel_in_handler = false;
    std::string got;
    int handle(int pipe_end) {
        ++calls;
        char buffer[4096];
        int n = daemon_core_instance->Read_Pipe(pipe_end, buffer, sizeof buffer);
        if (n > 0) got.append(buffer, static_cast<size_t>(n));
        if (cancel_in_handler) cancel_result = daemon_core_instance->Cancel_Pipe(pipe_end);
        return 1;
    }
    int cancel_result = -1;
};

TEST_F(PipeTest, RegisteredReadEndCallsItsHandlerFromTheLoop) {
    int ends[2];
    ASSERT_TRUE(dc_->Create_Pipe(ends, true, false, true, false, 4096));
    ReadProbe probe;
    EXPECT_EQ(dc_->Register_Pipe(ends[0], "test pipe", static_cast<PipeHandlerMethod>(&ReadProbe::handle),
                                 "ReadProbe::handle", &probe),
              ends[0]);
    EXPECT_EQ(dc_->pipeEntriesInUse(), 1);
    ASSERT_EQ(dc_->Write_Pipe(ends[1], "first", 5), 5);
    run_until([&] { return probe.got == "first"; });
    ASSERT_EQ(dc_->Write_Pipe(ends[1], "second", 6), 6);
    run_until([&] { return probe.got == "firstsecond"; });
    EXPECT_GE(count_logged("Calling pipe Handler <ReadProbe::handle> for Pipe end=65536 <test pipe>"), 2);
    // Cancelled with no data waiting, while a watcher polls it.
    EXPECT_TRUE(dc_->Cancel_Pipe(ends[0]));
    EXPECT_EQ(dc_->pipeEntriesInUse(), 0);
    EXPECT_FALSE(dc_->Cancel_Pipe(ends[0]));
    EXPECT_EQ(count_logged("Cancel_Pipe: called on non-registered pipe!"), 1);
    // Registered again, and closed while registered.
    EXPECT_EQ(dc_->Register_Pipe(ends[0], "again", static_cast<PipeHandlerMethod>(&ReadProbe::handle), "again", &probe),
              ends[0]);
    EXPECT_TRUE(dc_->Close_Pipe(ends[0]));
    EXPECT_EQ(dc_->pipeEntriesInUse(), 0);
    EXPECT_EQ(dc_->Register_Pipe(ends[0], "gone", static_cast<PipeHandlerMethod>(&ReadProbe::handle), "gone", &probe),
              -1);
}

TEST_F(PipeTest, CancelInsideItsOwnHandlerStopsFurtherCalls) {
    int ends[2];
    ASSERT_TRUE(dc_->Create_Pipe(ends, true, false, true, false, 4096));
    ReadProbe probe;
    probe.cancel_in_handler = true;
    dc_->Register_Pipe(ends[0], "self-cancel", static_cast<PipeHandlerMethod>(&ReadProbe::handle), "self-cancel",
                       &probe);
    ASSERT_EQ(dc_->Write_Pipe(ends[1], "a", 1), 1);
    run_until([&] { return probe.calls == 1; });
    EXPECT_EQ(probe.cancel_result, 1);
    EXPECT_EQ(dc_->pipeEntriesInUse(), 0);
    ASSERT_EQ(dc_->Write_Pipe(ends[1], "b", 1), 1);
    dc_->RunCycles(3);
    EXPECT_EQ(probe.calls, 1);
    EXPECT_TRUE(dc_->watcherLoads().empty());
}

// A watcher that found a pipe ready waits for the big lock, which this
// thread holds: cancelling and closing another pipe of that watcher must
// not wait for it, or neither side would go on.
TEST_F(PipeTest, CancelAndCloseDoNotWaitForAWatcherBlockedOnTheBigLock) {
    int a[2];
    int b[2];
    ASSERT_TRUE(dc_->Create_Pipe(a, true, false, true, false, 4096));
    ASSERT_TRUE(dc_->Create_Pipe(b, true, false, true, false, 4096));
    ReadProbe probe;
    dc_->Register_Pipe(a[0], "a", static_cast<PipeHandlerMethod>(&ReadProbe::handle), "a", &probe);
    dc_->Register_Pipe(b[0], "b", static_cast<PipeHandlerMethod>(&ReadProbe::handle), "b", &probe);
    EXPECT_EQ(dc_->watcherLoads(), std::vector<int>{2});
    ASSERT_EQ(dc_->Write_Pipe(a[1], "ready", 5), 5);
    // The watcher has found `a` ready once it has handed it to the loop and
    // watches `b` alone (real time, a minute at most).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (dc_->watcherLoads() != std::vector<int>{1} && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(dc_->watcherLoads(), std::vector<int>{1});
    EXPECT_TRUE(dc_->Cancel_Pipe(b[0]));
    EXPECT_TRUE(dc_->Close_Pipe(b[0]));
    EXPECT_TRUE(dc_->Close_Pipe(b[1]));
    run_until([&] { return probe.got == "ready"; });
    EXPECT_EQ(dc_->pipeEntriesInUse(), 1);
}

int plain_handler(Service*, int) { return 1; }

TEST_F(PipeTest, ProgrammingErrorsAreFatal) {
#if defined(VARKEL_ADDRESS_SANITIZER)
    // The death tests fork while watcher threads run; under the sanitizer's
    // runtime the forked child can inherit one of its locks held and hang.
    // The plain build runs them.
    GTEST_SKIP() << "death tests with running watcher threads are left to the plain build";
#endif
    int blocking[2];
    ASSERT_TRUE(dc_->Create_Pipe(blocking));  // neither end registrable, both blocking
    int ends[2];
    ASSERT_TRUE(dc_->Create_Pipe(ends, true, false, true, false, 4096));
    dc_->Register_Pipe(ends[0], "p", plain_handler, "h");
    struct Case {
        std::function<void()> call;
        const char* logged;
    };
    const Case cases[] = {
        {[&] { dc_->Register_Pipe(blocking[0], "p", plain_handler, "h"); }, "m_overlapped && !m_registered"},
        {[&] { dc_->Register_Pipe(ends[0], "p", plain_handler, "h"); }, "Same pipe registered twice"},
        {[&] { dc_->Cancel_Pipe(12); }, "Cancel_Pipe on invalid pipe end: 12"},
        {[&] { dc_->Close_Pipe(70000); }, "Close_Pipe on invalid pipe end: 70000"},
        {[&] { dc_->Read_Pipe(ends[0], nullptr, -1); }, "Read_Pipe: invalid len: -1"},
        {[&] { dc_->Write_Pipe(ends[0], "x", 1); }, "wpe != 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        EXPECT_DEATH(c.call(), "");
        EXPECT_TRUE(logged(c.logged));
    }
}

// ---------------------------------------------------------------- child streams

struct CaptureCase {
    const char* mode;
    int stream;  // 1 or 2
    size_t expected;
    bool capped;
};

TEST_F(PipeTest, ChildOutputIsCapturedUpToPipeBufferMax) {
    const CaptureCase cases[] = {
        {"out:100", 1, 100, false},
        {"out:20000", 1, 10240, true},
        {"err:5000", 2, 5000, false},
        {"err:20000", 2, 10240, true},
    };
    for (const CaptureCase& c : cases) {
        SCOPED_TRACE(c.mode);
        g_reaped.clear();
        int fds[3] = {-1, -10, -10};
        int pid = start(c.mode, fds);
        ASSERT_GT(pid, 0);
        EXPECT_GE(fds[1], 65536);  // the child's end, already closed here
        EXPECT_FALSE(pipe_open(dc_, fds[1]));
        run_until_reaped(1);
        const std::string& got = c.stream == 1 ? g_reaped[0].out : g_reaped[0].err;
        EXPECT_EQ(got.size(), c.expected);
        EXPECT_TRUE(got == test_text(c.expected));
        const std::string line = std::string("DC ") + (c.stream == 1 ? "stdout" : "stderr") + " pipe closed for pid " +
                                 std::to_string(pid) + " because max bytes (10240)read";
        EXPECT_EQ(count_logged(line), c.capped ? 1 : 0);
        EXPECT_EQ(dc_->pipeEntriesInUse(), 0);
    }
}

TEST_F(PipeTest, WriteChildStdinDeliversTheTextOnceAndClosesTheInput) {
    int fds[3] = {-10, -10, -1};
    int pid = start("digest", fds);
    ASSERT_GT(pid, 0);
    const std::string text = test_text(200000);
    EXPECT_EQ(dc_->Write_Child_Stdin(pid, text.c_str()), 0);
    // A second text while the first is on its way is refused, not fatal.
    EXPECT_EQ(dc_->Write_Child_Stdin(pid, "more"), -1);
    run_until_reaped(1);
    EXPECT_EQ(g_reaped[0].out, std::to_string(text.size()) + " " + std::to_string(digest(text)));
    EXPECT_EQ(count_logged("DaemonCore::PidEntry::pipeFullWrite: Closing Stdin Pipe"), 1);
}

// The text is handed to the pipe end without a copy; when the child has
// already closed its input the write fails at once and the text stays
// with the record until the input is closed.
TEST_F(PipeTest, WriteChildStdinToAClosedInputGivesUpOnce) {
    int fds[3] = {-10, -10, -1};
    int pid = start("no-stdin", fds);
    ASSERT_GT(pid, 0);
    run_until([&] {
        MyString* out = dc_->Child_Output_Buffer(pid, 1);
        return out && std::string(out->c_str()) == "closed";
    });
    const std::string text = test_text(200000);
    EXPECT_EQ(dc_->Write_Child_Stdin(pid, text.c_str()), 0);
    run_until([&] { return count_logged("Aborting write attempts") == 1; });
    EXPECT_EQ(dc_->Write_Child_Stdin(pid, "x"), -1);
    kill(pid, SIGKILL);
    run_until_reaped(1);
    EXPECT_EQ(count_logged("Closing Stdin Pipe"), 0);
    EXPECT_EQ(dc_->pipeEntriesInUse(), 0);
}

TEST_F(PipeTest, ChildWithoutFrameworkPipesHasNoStdinOrCapture) {
    int fds[3] = {-1, -1, -1};
    int pid = start("out:0", fds);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(dc_->Write_Child_Stdin(pid, "x"), -1);
    EXPECT_FALSE(dc_->Close_Child_Stdin(pid));
    EXPECT_EQ(dc_->Child_Output_Buffer(pid, 1), nullptr);
    EXPECT_EQ(dc_->Write_Child_Stdin(pid + 100000, "x"), -1);
    run_until_reaped(1);
    EXPECT_FALSE(g_reaped[0].has_out);
}

}  // namespace
