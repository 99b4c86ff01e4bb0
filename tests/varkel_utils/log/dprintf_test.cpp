// One call of the debug log: golden headers under an injected clock and pid,
// the queue before set-up, filtering and D_FAILURE, the re-entry guard,
// errno, and backtraces.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <algorithm>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "varkel_utils/log/debug_log_fixture.h"

namespace {

using DprintfTest = DebugLogTest;

// One golden header: options belong to the output, flags and ident to the single message, and
// micros is the sub-second part of the injected clock.
struct HeaderCase {
    uint32_t options;
    int32_t micros;
    int flags;
    uint64_t ident;
    const char* expected;
};

TEST_F(DprintfTest, GoldenHeaders) {
    // The clock stands at 1700000000, which is 11/14/23 22:13:20 in UTC. Fields come in a fixed
    // order (time, pid, cid, category), whatever the order of the option bits. Milliseconds are
    // padded to three digits, so 5000 microseconds print as .005. The verbosity shown is one more
    // than the level bits: 0x100 gives ":2" and 0x200 gives ":3". D_BARE on the message drops the
    // whole header even when the output asks for fields.
    const HeaderCase cases[] = {
        {0, 0, D_ALWAYS, 0, "11/14/23 22:13:20 hello\n"},
        {D_SUB_SECOND, 123456, D_ALWAYS, 0, "11/14/23 22:13:20.123 hello\n"},
        {D_SUB_SECOND, 999600, D_ALWAYS, 0, "11/14/23 22:13:20.1000 hello\n"},
        {D_TIMESTAMP, 0, D_ALWAYS, 0, "1700000000 hello\n"},
        {D_TIMESTAMP | D_SUB_SECOND, 5000, D_ALWAYS, 0, "1700000000.005 hello\n"},
        {D_PID, 0, D_ALWAYS, 0, "11/14/23 22:13:20 (pid:4242) hello\n"},
        {D_CAT, 0, D_SECURITY | D_FULLDEBUG, 0, "11/14/23 22:13:20 (D_SECURITY:2) hello\n"},
        {D_CAT, 0, D_COMMAND | 0x100, 0, "11/14/23 22:13:20 (D_COMMAND:2) hello\n"},
        {D_CAT, 0, D_COMMAND | 0x200, 0, "11/14/23 22:13:20 (D_COMMAND:3) hello\n"},
        {D_CAT, 0, D_ERROR | D_FAILURE, 0, "11/14/23 22:13:20 (D_ERROR|D_FAILURE) hello\n"},
        {D_IDENT, 0, D_ALWAYS, 77, "11/14/23 22:13:20 (cid:77) hello\n"},
        {D_TIMESTAMP | D_PID | D_IDENT | D_CAT, 0, D_JOB, 5, "1700000000 (pid:4242) (cid:5) (D_JOB) hello\n"},
        {D_PID | D_CAT, 0, D_ALWAYS | D_BARE, 0, "hello\n"},
    };
    for (const HeaderCase& c : cases) {
        // Each row needs a fresh log; without the reset, text and options of the row before could
        // show up in this one.
        reset_debug_log();
        testclock::micros() = c.micros;
        install_buffer(c.options);
        dprintf_ident(c.flags, c.ident, "%s\n", "hello");
        EXPECT_EQ(buffer_text(), c.expected) << "options " << std::hex << c.options;
    }
}

TEST_F(DprintfTest, ToolSetUpUsesQuotedTimeFormatAndFileOutput) {
    // The format is what stands between the quotes; the text after the closing quote must not
    // reach the header.
    param_table_set("DEBUG_TIME_FORMAT", "\"%Y-%m-%d %H:%M:%S\" ignored");
    param_table_set("TOOL_DEBUG", "D_SECURITY");
    std::string log = path("ToolLog");
    // The path given here is the output, and TOOL_DEBUG supplies the categories: D_SECURITY gets
    // through, D_NETWORK does not.
    configure_debug_log_for_tool("TOOL", log.c_str());
    dprintf(D_SECURITY, "secure %d\n", 1);
    dprintf(D_NETWORK, "not wanted\n");
    EXPECT_EQ(read_file(log), "2023-11-14 22:13:20 secure 1\n");
}

TEST_F(DprintfTest, FdsFieldShowsADescriptor) {
    install_buffer(D_FDS);
    dprintf(D_ALWAYS, "x\n");
    // The number depends on what the process has open at that moment, so only its form is checked.
    EXPECT_TRUE(std::regex_match(buffer_text(), std::regex("11/14/23 22:13:20 \\(fd:[0-9]+\\) x\n"))) << buffer_text();
}

TEST_F(DprintfTest, MessagesBeforeSetUpAreQueuedAndReplayedInOrder) {
    dprintf(D_ALWAYS, "early %d\n", 1);
    // Queued like the others, because no mask is known yet; the filter runs at replay and drops it
    // then.
    dprintf(D_NETWORK, "filtered at replay\n");
    dprintf(D_ALWAYS, "early %d\n", 2);
    // A queued message is not counted until it is written, which is why the count goes from 0 to 2
    // and not to 3.
    EXPECT_EQ(dprintf_message_count(), 0);
    EXPECT_FALSE(debug_log_configured());
    install_buffer(0, (1u << D_ALWAYS) | (1u << D_ERROR), 0);
    EXPECT_EQ(buffer_text(), "11/14/23 22:13:20 early 1\n11/14/23 22:13:20 early 2\n");
    EXPECT_EQ(dprintf_message_count(), 2);
}

// A program that never configures its log must not keep every message: the
// first and the last thousand are kept and the count between them replayed.
TEST_F(DprintfTest, TheQueueBeforeSetUpKeepsItsEndsAndCountsWhatItDropped) {
    // Of 5000 messages, 0 to 999 and 4000 to 4999 stay, so 5000 - 2000 = 3000 are reported as
    // dropped.
    const int total = 5000;
    for (int i = 0; i < total; ++i) dprintf(D_ALWAYS, "m%d\n", i);
    install_buffer(0, 1u << D_ALWAYS, 0);
    std::string text = buffer_text();
    auto line = [](int i) { return "11/14/23 22:13:20 m" + std::to_string(i) + "\n"; };
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // text begins with message 0.
    EXPECT_EQ(text.rfind(line(0), 0), 0u);
    // The seam in one piece: last message of the head, the notice, first message of the tail, with
    // nothing in between.
    EXPECT_NE(text.find(line(999) +
                        "11/14/23 22:13:20 (3000 messages written before the log was "
                        "configured were dropped)\n" +
                        line(4000)),
              std::string::npos);
    // The first and the last dropped message, which would catch a bound that is off by one on
    // either side.
    EXPECT_EQ(text.find(line(1000)), std::string::npos);
    EXPECT_EQ(text.find(line(3999)), std::string::npos);
    // The distance from the start of the last message to the end equals its own length, so nothing
    // follows it.
    EXPECT_EQ(text.size() - text.rfind(line(total - 1)), line(total - 1).size());
    // 1000 + 1000 kept messages plus the notice, which counts as a message too.
    EXPECT_EQ(dprintf_message_count(), 2001);
}

TEST_F(DprintfTest, FailureMessagesPassFilterAndReachErrorOutputsOnly) {
    std::string job_log = path("JobLog");
    DebugOutputSettings e[2];
    e[0].path = ">BUFFER";
    // The D_ERROR bit is what lets the failure in; the job log lacks it and gets nothing.
    // takes_all does not widen the mask: "plain" and "job" stay out of this buffer.
    e[0].category_mask = (1u << D_ALWAYS) | (1u << D_ERROR);
    e[0].takes_all = true;
    e[1].path = job_log;
    e[1].category_mask = 1u << D_JOB;
    install_debug_outputs(e, 2);
    dprintf(D_NETWORK, "plain\n");
    dprintf(D_NETWORK | D_FAILURE, "failed\n");
    dprintf(D_JOB, "job\n");
    EXPECT_EQ(buffer_text(), "11/14/23 22:13:20 failed\n");
    EXPECT_EQ(read_file(job_log), "11/14/23 22:13:20 job\n");
}

TEST_F(DprintfTest, ConfiguredWithoutOutputsWritesFailuresToStandardError) {
    std::string err_path = path("stderr");
    // Flushed before descriptor 2 is swapped, so that older buffered text does not land in the
    // file under test.
    fflush(stderr);
    int saved = dup(2);
    int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
    // Configured but without an output: ordinary messages are now neither queued nor written, and
    // only failures have a way out.
    mark_debug_log_configured();
    dprintf(D_ALWAYS, "dropped\n");
    dprintf(D_ALWAYS | D_FAILURE, "shown\n");
    // Has to come before descriptor 2 is restored; text still buffered would otherwise go to the
    // real standard error.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    EXPECT_EQ(read_file(err_path), "11/14/23 22:13:20 shown\n");
}

std::string g_inner_seen;
// Logs from inside an output. Without the re-entry guard the inner message would call this hook
// again, without end.
void reentering_hook(const char* text) {
    g_inner_seen += text;
    dprintf(D_ALWAYS, "inner\n");
}

TEST_F(DprintfTest, ReentryFromAnOutputIsDroppedAndErrnoKept) {
    g_inner_seen.clear();
    DebuggerStringHook previous = set_debugger_string_hook(reentering_hook);
    DebugOutputSettings e[2];
    e[0].path = "OUTDBGSTR";
    e[0].category_mask = 0xffffffffu;
    e[0].takes_all = true;
    e[1].path = ">BUFFER";
    install_debug_outputs(e, 2);
    // An arbitrary value that must survive the call, hook and outputs included, so that callers
    // can log before they look at errno.
    errno = 1234;
    dprintf(D_ALWAYS, "outer\n");
    EXPECT_EQ(errno, 1234);
    set_debugger_string_hook(previous);
    EXPECT_EQ(g_inner_seen, "outer\n");  // the debugger gets the bare text
    EXPECT_EQ(buffer_text(), "11/14/23 22:13:20 outer\n");
    // The inner message is dropped altogether: it is neither written to the buffer nor counted.
    EXPECT_EQ(dprintf_message_count(), 1);
}

TEST_F(DprintfTest, BacktraceIsPrintedOncePerProcessThenOnlyItsId) {
    std::string log = path("BtLog");
    DebugOutputSettings e;
    e.path = log;
    e.category_mask = 0xffffffffu;
    e.takes_all = true;
    install_debug_outputs(&e, 1);
    // One call in a loop, so both messages have the same stack and therefore the same id; two
    // separate calls would differ in their return address. The volatile counter keeps the compiler
    // from unrolling the loop into two calls.
    for (volatile int i = 0; i < 2; i = i + 1) dprintf(D_ALWAYS | D_BACKTRACE, "traced\n");
    std::string text = read_file(log);
    std::smatch m;
    // The id is not known in advance, so it is taken from the first header and used to build the
    // texts searched for below.
    ASSERT_TRUE(std::regex_search(text, m, std::regex("\\(bt:([0-9a-f]{4}):([0-9]+)\\) traced\n"))) << text;
    std::string listing = "\tBacktrace bt:" + m[1].str() + ":" + m[2].str() + " is\n";
    size_t first = text.find(listing);
    ASSERT_NE(first, std::string::npos) << text;
    // The listing must not appear a second time, while the second message must still carry the id
    // in its header.
    EXPECT_EQ(text.find(listing, first + 1), std::string::npos);
    std::string field = "(bt:" + m[1].str() + ":" + m[2].str() + ") traced\n";
    size_t second = text.find(field, text.find(field) + 1);
    EXPECT_NE(second, std::string::npos) << text;
}

TEST_F(DprintfTest, ThreadsNeverInterleaveWithinALine) {
    std::string log = path("ThreadLog");
    DebugOutputSettings e;
    e.path = log;
    e.category_mask = 3;
    e.takes_all = true;
    install_debug_outputs(&e, 1);
    const int kLines = 300;
    auto writer = [](int id) {
        for (int i = 0; i < kLines; ++i) dprintf(D_ALWAYS, "thread %d line %03d %s\n", id, i, "abcdefghij");
    };
    std::thread a(writer, 0), b(writer, 1);
    a.join();
    b.join();
    std::string text = read_file(log);
    std::regex line("11/14/23 22:13:20 thread [01] line [0-9]{3} abcdefghij\n");
    int count = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) ++count;
    // Counting matches alone would miss stray bytes between lines, so the size is checked as well:
    // 18 characters of header, 28 of text and the newline make 47, times 600 lines.
    EXPECT_EQ(count, 2 * kLines);
    EXPECT_EQ(text.size(), static_cast<size_t>(2 * kLines) * 47u);
    EXPECT_EQ(dprintf_message_count(), 2 * kLines);
}

TEST_F(DprintfTest, ScopeTraceLogsEnteringAndLeaving) {
    // The inner braces end the trace's life before the buffer is read; the "leaving" message is
    // written by its destructor.
    install_buffer(0);
    { DebugScopeTrace trace(true, D_ALWAYS, "scope %d", 7); }
    // No newline is added to the traced text, so the two messages stand directly one after the
    // other.
    EXPECT_EQ(buffer_text(), "11/14/23 22:13:20 entering scope 711/14/23 22:13:20 leaving  scope 7");
}

TEST_F(DprintfTest, OnErrorBufferFromConfigurationAndDumpAtExit) {
    // Without the setting the call answers 0; once TOOL_DEBUG_ON_ERROR is set it answers 1 and the
    // buffer collects the named category.
    EXPECT_EQ(configure_debug_log_on_error_buffer(0), 0);
    param_table_set("TOOL_DEBUG_ON_ERROR", "D_SECURITY");
    EXPECT_EQ(configure_debug_log_on_error_buffer(0), 1);
    dprintf(D_SECURITY, "kept\n");
    dprintf(D_NETWORK, "not kept\n");
    EXPECT_EQ(buffer_text(), "11/14/23 22:13:20 kept\n");

    // The dump at exit runs in a child that exits normally.
    std::string out = path("dump");
    pid_t pid = fork();
    if (pid == 0) {
        set_debug_buffer_dump_stream(fopen(out.c_str(), "w"));
        // Must be exit and not _exit: the dump runs from the exit handling, which also flushes the
        // stream. The child has its own copy of the buffer from the fork.
        exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(read_file(out),
              "\n---------------- TOOL_DEBUG_ON_ERROR output -----------------\n"
              "11/14/23 22:13:20 kept\n"
              "---------------- TOOL_DEBUG_ON_ERROR ends -------------------\n");
}

}  // namespace
