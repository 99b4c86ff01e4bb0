// The timed output collector and run_program_for_output over real programs:
// whole output and exit code, a program that is not there, the time limit,
// the environment of an Env, the collector's states, and a child stopped
// before its exec.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "peers/stopped_before_exec.h"

#include "varkel_utils/jobs/argument_list.h"
#include "varkel_utils/jobs/environment.h"
#include "varkel_utils/jobs/internal/my_popen_timer.h"

namespace {

ArgumentList args_of(std::initializer_list<const char*> words) {
    ArgumentList args;
    for (const char* w : words) args.add(w);
    return args;
}

TEST(MyPopenTimer, CollectsTheWholeOutputAndTheExitCode) {
    MyPopenTimer timer;
    EXPECT_STREQ(timer.errorText(), "start_program was never called");
    ArgumentList args = args_of({"/bin/sh", "-c", "head -c 20000 /dev/zero | tr '\\0' x; exit 3"});
    ASSERT_EQ(timer.start(args, false, nullptr, false), 0);
    EXPECT_EQ(timer.start(args, false, nullptr, false), -1) << "one program at a time";
    int code = -1;
    ASSERT_TRUE(timer.collectOutput(30, code));
    EXPECT_EQ(code, 3);
    EXPECT_EQ(std::string(timer.outputText(30)), std::string(20000, 'x'));
    EXPECT_EQ(timer.bytesRead(), 20000);
    EXPECT_STREQ(timer.errorText(), "");
    EXPECT_TRUE(timer.waitForExit(1));

    timer.reset();
    EXPECT_EQ(timer.error(), MyPopenTimer::kNeverStarted);
    EXPECT_EQ(timer.outputText(1), nullptr);
}

TEST(MyPopenTimer, MissingProgramsAndProgramsEndedBySignals) {
    MyPopenTimer timer;
    EXPECT_EQ(timer.start(args_of({"/nonexistent/program"}), false, nullptr, false), ENOENT);
    int code = 0;
    EXPECT_FALSE(timer.collectOutput(5, code));

    MyPopenTimer crashes;
    ASSERT_EQ(crashes.start(args_of({"/bin/sh", "-c", "kill -SEGV $$"}), false, nullptr, false), 0);
    ASSERT_TRUE(crashes.collectOutput(30, code));
    EXPECT_FALSE(crashes.waitForExit(1)) << "an access violation is an exception code";
}

TEST(RunProgramForOutput, OutputEnvironmentAndTheTimeLimit) {
    Env env;
    env.SetEnv("GREETING", "hello there");
    int code = -1;
    char* out = run_program_for_output(30, args_of({"/usr/bin/env"}), RUN_PROGRAM_KEEP_PRIVILEGES, &env, &code);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "GREETING=hello there\n");
    EXPECT_EQ(code, 0);
    std::free(out);

    out = run_program_for_output(30, args_of({"/bin/sh", "-c", "echo err >&2"}),
                                 POPEN_STDERR_TO_PIPE | RUN_PROGRAM_KEEP_PRIVILEGES, nullptr, &code);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "err\n");
    std::free(out);

    // Prints nothing for 10 seconds: null and the time-out error, and the
    // program is killed rather than waited for.
    EXPECT_EQ(run_program_for_output(1, args_of({"/bin/sleep", "10"}), RUN_PROGRAM_KEEP_PRIVILEGES, nullptr, &code),
              nullptr);
    EXPECT_EQ(code, MyPopenTimer::kTimedOut);

    EXPECT_EQ(run_program_for_output(5, args_of({"/nonexistent/program"}), RUN_PROGRAM_KEEP_PRIVILEGES, nullptr, &code),
              nullptr);
    EXPECT_EQ(code, ENOENT);
}

// A child stopped before its exec never runs its program: the collector
// still keeps its time limit (null with the time-out error) and the child is
// killed, rather than the call waiting for someone to continue it.
TEST(RunProgramForOutput, AChildStoppedBeforeItsExecCostsNoMoreThanTheTimeLimit) {
    const stopped_start::Outcome seen = stopped_start::run([](int answered) {
        int code = -1;
        char* out =
            run_program_for_output(1, args_of({"/bin/echo", "never"}), RUN_PROGRAM_KEEP_PRIVILEGES, nullptr, &code);
        if (write(answered, "x", 1) != 1) return 11;
        const bool timed_out = out == nullptr && code == MyPopenTimer::kTimedOut;
        std::free(out);
        return timed_out ? 0 : 12;
    });
    if (!seen.traced) GTEST_SKIP() << "no process tracing here";
    ASSERT_TRUE(seen.child_stopped);
    EXPECT_TRUE(seen.answered_while_stopped);
    EXPECT_EQ(seen.body_exit, 0);
}

}  // namespace
