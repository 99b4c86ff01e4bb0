// Tests of the crash handler with real crashing child processes: the report
// names the fault, holds registers and a stack, never replaces an existing
// file, and the child still dies by its signal or reaches the handler that
// was installed before.
#include "platform/crash_handler.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Forks children that enable the crash handler and then fault, so that the test process itself
// survives. The parent learns the outcome in two ways: from the wait status, which tells death by
// a signal from an exit code, and from the report file the child left in a temporary directory
// made for each test. The CrashReport tests at the end need no crash and call the report functions
// directly in the test process.
class CrashHandlerTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/crash_handler_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        report_ = dir_ + "/tool.RPT";
    }
    void TearDown() override {
        std::string command = "rm -rf '" + dir_ + "'";
        (void)system(command.c_str());
    }

    // Runs `crash` in a child with the handler enabled; returns wait status.
    template <typename Fn>
    int runCrashingChild(Fn crash, bool default_first = true) {
        pid_t pid = fork();
        if (pid == 0) {
            if (default_first) {
                // Start from the system's own handling, whatever a sanitizer
                // installed in the parent.
                signal(SIGSEGV, SIG_DFL);
                signal(SIGFPE, SIG_DFL);
                signal(SIGBUS, SIG_DFL);
            }
            // Path and number are set before the fault because the report is written while the
            // child is dying. The fixed 4242 lets a test compare the report's PID line exactly.
            set_crash_report_file(report_.c_str());
            set_crash_report_pid(4242);
            // The child must leave by _exit, or it would go on running the parent's tests. Code 90
            // means the handler could not be enabled and 91 that the crash did not happen; both
            // make WIFSIGNALED false in the parent.
            if (!enable_crash_handler()) _exit(90);
            crash();
            _exit(91);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }

    // A file that cannot be opened gives an empty string, so a missing report shows up as a failed
    // search.
    static std::string readFile(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string dir_;
    std::string report_;
};

// The faults must reach the processor, not a sanitizer's own check.
#define REAL_FAULT __attribute__((noinline, no_sanitize("address", "undefined")))

// The compiler may drop a plain C null access as undefined behaviour, so
// the accesses are written as instructions.
REAL_FAULT void write_null() {
#if defined(__x86_64__)
    asm volatile("movl $1, (%0)" : : "r"(static_cast<uintptr_t>(0)) : "memory");
#else
    *static_cast<volatile int*>(nullptr) = 1;
#endif
}

REAL_FAULT void read_null() {
#if defined(__x86_64__)
    asm volatile("movl (%0), %%eax" : : "r"(static_cast<uintptr_t>(0)) : "eax", "memory");
#else
    volatile int value = *static_cast<volatile int*>(nullptr);
    (void)value;
#endif
}

// The volatile operands keep the compiler from working out or dropping the division, so the
// processor has to carry it out.
REAL_FAULT void divide_by_zero() {
    volatile int zero = 0;
    volatile int dividend = 12345;
    volatile int result = dividend / zero;
    (void)result;
}

TEST_F(CrashHandlerTest, ReportNamesTheFaultAndTheChildDiesByItsSignal) {
    struct Case {
        void (*crash)();
        const char* line;
    } cases[] = {
        {write_null, "Exception code: C0000005 ACCESS_VIOLATION WRITE at 0000000000000000\n"},
        {read_null, "Exception code: C0000005 ACCESS_VIOLATION READ at 0000000000000000\n"},
    };
    for (const Case& c : cases) {
        // An existing report is not replaced, so the first case's file must go before the second
        // child writes to the same name.
        unlink(report_.c_str());
        int status = runCrashingChild(c.crash);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), SIGSEGV);

        std::string report = readFile(report_);
        // Searching backwards from position 0 can match only at the start, so this checks what the
        // report begins with.
        EXPECT_EQ(report.rfind("//=====================================================\nPID: 4242\n", 0), 0u)
            << report;
        EXPECT_NE(report.find(c.line), std::string::npos) << report;
        EXPECT_NE(report.find("Fault address:  "), std::string::npos);
        EXPECT_NE(report.find("\nRegisters:\nEAX: "), std::string::npos);
        EXPECT_NE(report.find("R15: "), std::string::npos);
        EXPECT_NE(report.find("CS:EIP: "), std::string::npos);
        EXPECT_NE(report.find("Flags: "), std::string::npos);
        const std::string header = "\nCall stack:\nAddress           Frame\n";
        size_t stack = report.find(header);
        ASSERT_NE(stack, std::string::npos) << report;
        // At least one frame line: program counter, two blanks, frame.
        std::string frames = report.substr(stack + header.size());
        // The first double blank at offset 16 means the program counter takes exactly 16
        // characters, as an address of 16 hex digits does.
        EXPECT_EQ(frames.find("  "), 16u) << frames;
        EXPECT_NE(report.find("\n//=====================================================\n", stack), std::string::npos);
    }
}

TEST_F(CrashHandlerTest, ArithmeticFaultIsNamed) {
    int status = runCrashingChild(divide_by_zero);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGFPE);
    EXPECT_NE(readFile(report_).find("Exception code: C0000094 INT_DIVIDE_BY_ZERO\n"), std::string::npos);
}

// Deep enough to exhaust any stack long before the count runs out.
REAL_FAULT int recurse(volatile char* previous, long depth) {
    // Each call uses at least these 512 bytes, so an 8 MiB stack is gone after at most 16384
    // calls.
    volatile char frame[512];
    frame[0] = previous ? previous[0] : 1;
    if (depth == 0) return frame[0];
    // The addition after the call keeps it from being a tail call, which could reuse one frame and
    // never exhaust the stack.
    return recurse(frame, depth - 1) + frame[1];
}

#undef REAL_FAULT

TEST_F(CrashHandlerTest, StackOverflowIsReportedFromTheAlternateStack) {
    int status = runCrashingChild([] {
        struct rlimit limit {
            8 << 20, 8 << 20
        };
        // Set in the child only, so the parent keeps its own limit. 8 << 20 is 8 MiB; under a
        // larger or unlimited inherited stack the overflow could take far longer to come.
        setrlimit(RLIMIT_STACK, &limit);
        recurse(nullptr, 1L << 40);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    std::string report = readFile(report_);
    // The signal is SIGSEGV as for a null access, so only the exception code in the report tells
    // the two apart.
    EXPECT_NE(report.find("Exception code: C00000FD STACK_OVERFLOW\n"), std::string::npos) << report;
    EXPECT_NE(report.find("\nCall stack:\n"), std::string::npos);
}

TEST_F(CrashHandlerTest, PreviousHandlerStillRuns) {
    int status = runCrashingChild(
        [] {
            struct sigaction previous {};
            // Exit code 77 marks that this handler ran, which neither a death by signal nor the
            // helper's 90 and 91 can be mistaken for.
            previous.sa_handler = [](int) { _exit(77); };
            sigaction(SIGSEGV, &previous, nullptr);
            // Enabling again must keep the handler remembered first.
            set_crash_report_file(nullptr);
            enable_crash_handler();
            write_null();
        },
        true);
    // The first enable remembered SIG_DFL, so the fault kills the child.
    ASSERT_TRUE(WIFSIGNALED(status));

    // Forked by hand because the helper enables the crash handler before it calls the lambda, and
    // here the other handler must be in place before the first enable.
    pid_t pid = fork();
    if (pid == 0) {
        struct sigaction previous {};
        previous.sa_handler = [](int) { _exit(77); };
        sigaction(SIGSEGV, &previous, nullptr);
        set_crash_report_file(report_.c_str());
        enable_crash_handler();
        write_null();
        _exit(91);
    }
    unlink(report_.c_str());
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // The fault passed through the crash handler and on to the earlier one; 91 would mean that
    // write_null had returned.
    EXPECT_EQ(WEXITSTATUS(status), 77);
}

TEST_F(CrashHandlerTest, ExistingFilesAndLinksAreNeverReplaced) {
    {
        std::ofstream keep(report_);
        keep << "unrelated";
    }
    std::string target = dir_ + "/target";
    std::string link = dir_ + "/link.RPT";
    {
        std::ofstream t(target);
        t << "target";
    }
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

    pid_t first = 0;
    int status = 0;
    // Forked here and not through the helper, since the parent needs the child's process number
    // for the file name below.
    first = fork();
    if (first == 0) {
        signal(SIGSEGV, SIG_DFL);
        set_crash_report_file(report_.c_str());
        enable_crash_handler();
        write_null();
        _exit(91);
    }
    waitpid(first, &status, 0);
    EXPECT_EQ(readFile(report_), "unrelated");
    // With tool.RPT taken, the report goes to the same name plus the child's process number: child
    // 1234 writes tool.RPT.1234.
    std::string alternate = report_ + "." + std::to_string(first);
    EXPECT_NE(readFile(alternate).find("ACCESS_VIOLATION"), std::string::npos);

    pid_t second = fork();
    if (second == 0) {
        signal(SIGSEGV, SIG_DFL);
        set_crash_report_file(link.c_str());
        enable_crash_handler();
        write_null();
        _exit(91);
    }
    waitpid(second, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(readFile(target), "target");
    struct stat info;
    // lstat looks at the link itself; stat would follow it and could not show whether the link had
    // been replaced by a file.
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
}

TEST(CrashReport, ExceptionCodesOfSignals) {
    // The signal alone does not decide the exception: SIGBUS gives IN_PAGE_ERROR or
    // DATATYPE_MISALIGNMENT depending on the code that comes with it.
    struct Case {
        int sig;
        int code;
        uint32_t exception;
        const char* name;
    } cases[] = {
        {SIGSEGV, SEGV_MAPERR, 0xC0000005, "ACCESS_VIOLATION"},
        {SIGBUS, BUS_ADRERR, 0xC0000006, "IN_PAGE_ERROR"},
        {SIGBUS, BUS_ADRALN, 0x80000002, "DATATYPE_MISALIGNMENT"},
        {SIGILL, ILL_ILLOPC, 0xC000001D, "ILLEGAL_INSTRUCTION"},
        {SIGILL, ILL_PRVOPC, 0xC0000096, "PRIV_INSTRUCTION"},
        {SIGFPE, FPE_INTDIV, 0xC0000094, "INT_DIVIDE_BY_ZERO"},
        {SIGFPE, FPE_FLTOVF, 0xC0000091, "FLT_OVERFLOW"},
        {SIGTRAP, TRAP_BRKPT, 0x80000003, "BREAKPOINT"},
        {SIGTRAP, TRAP_TRACE, 0x80000004, "SINGLE_STEP"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(crash_exception_code(c.sig, c.code), c.exception) << c.name;
        EXPECT_STREQ(crash_exception_name(c.exception), c.name);
    }
    EXPECT_STREQ(crash_exception_name(0xC00000FD), "STACK_OVERFLOW");
    // A code without a name gives null, so callers must check before printing it.
    EXPECT_EQ(crash_exception_name(0xC0000007), nullptr);
}

TEST(CrashReport, WithoutContextUnlistedSignalsUseTheSystemText) {
    char path[] = "/tmp/crash_report_text.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    siginfo_t info{};
    info.si_code = TRAP_BRKPT;
    write_crash_report(fd, SIGTRAP, &info, nullptr);
    // Goes to the same descriptor, so the file holds both reports, one after the other.
    write_crash_report(fd, SIGUSR1, &info, nullptr);
    close(fd);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // Removed before the checks, so that no file stays behind when one of them fails.
    unlink(path);
    EXPECT_NE(text.str().find("Exception code: 80000003 BREAKPOINT\n"), std::string::npos);
    // An unlisted signal gets 0xE0000000 plus its number: SIGUSR1 is 10 on Linux, hence E000000A.
    EXPECT_NE(text.str().find("Exception code: E000000A User defined signal 1\n"), std::string::npos) << text.str();
    // With a null context there are no registers to walk from, so the stack section is left out.
    EXPECT_EQ(text.str().find("Call stack"), std::string::npos);
}

TEST(CrashReport, DefaultNameIsNeverTheProgramItself) {
    // The .exe ending is replaced, but .11 and .RPT are kept and get .RPT added, so the result
    // differs from the program's own name. A null or empty directory becomes "./", and a trailing
    // slash is not doubled.
    struct Case {
        const char* program;
        const char* directory;
        const char* expected;
    } cases[] = {
        {"/opt/bin/tool.exe", "/var/log", "/var/log/tool.RPT"},
        {"/opt/bin/tool", "/var/log/", "/var/log/tool.RPT"},
        {"/opt/bin/python3.11", nullptr, "./python3.11.RPT"},
        {"/opt/my.dir/tool", "", "./tool.RPT"},
        {"/opt/bin/crash.RPT", "/opt/bin", "/opt/bin/crash.RPT.RPT"},
    };
    for (const Case& c : cases) {
        char out[kCrashReportPathMax + 1];
        ASSERT_TRUE(crash_report_default_name(c.program, c.directory, out, sizeof out));
        EXPECT_STREQ(out, c.expected);
    }
    char tiny[8];
    // "/var/log/tool.RPT" needs 18 bytes with its terminator; a buffer of 8 gives false and not a
    // shortened path.
    EXPECT_FALSE(crash_report_default_name("/bin/tool", "/var/log", tiny, sizeof tiny));
}

}  // namespace
