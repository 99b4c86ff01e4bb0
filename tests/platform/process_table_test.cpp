// The process table against getppid, gettid and a real child process.
#include "platform/process_table.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/exe_path.h"
#include "platform/win_error.h"

namespace {

// Checks the process table by asking about processes whose answers the test can get another way:
// itself, a thread it starts, and children it forks and holds in a known state. Each child is kept
// as a zombie or blocked on a pipe while it is queried, then reaped, so no answer depends on
// timing. Pids of zero or below must be refused, with the reason left in last_error().
TEST(ProcessTable, ParentsAndListing) {
    std::int32_t parent = 0;
    ASSERT_TRUE(platform::parent_process_id(getpid(), &parent));
    EXPECT_EQ(parent, getppid());
    std::vector<std::int32_t> pids;
    ASSERT_TRUE(platform::list_process_ids(&pids));
    EXPECT_NE(std::find(pids.begin(), pids.end(), getpid()), pids.end());
    EXPECT_FALSE(platform::parent_process_id(0, &parent));
    EXPECT_FALSE(platform::parent_process_id(-5, &parent));
    EXPECT_EQ(platform::last_error(), platform::kErrorInvalidParameter);
}

TEST(ProcessTable, StatOfThisProcessAfterSpendingCpu) {
    // Burn a little CPU and touch memory so the figures cannot all be zero.
    std::vector<char> block(8 << 20, 1);
    // The volatile sink keeps the compiler from dropping the loop. Twenty passes over 8 MiB make
    // about 168 million additions, enough for the user and system times to add up to more than
    // zero.
    volatile unsigned sink = 0;
    for (int round = 0; round < 20; ++round)
        for (char c : block) sink = sink + static_cast<unsigned>(c);
    platform::ProcessStat st;
    ASSERT_TRUE(platform::read_process_stat(getpid(), &st));
    EXPECT_EQ(st.pid, getpid());
    EXPECT_EQ(st.parent, getppid());
    EXPECT_FALSE(st.zombie);
    EXPECT_GE(st.image_bytes, st.resident_bytes);
    // The block is still in scope and every byte of it was written, so at least 8 << 20 = 8388608
    // bytes should be resident.
    EXPECT_GE(st.resident_bytes, 8 << 20);
    EXPECT_GT(st.user_stamp + st.system_stamp, 0);
    // The stamp converts to seconds since 1970 by the literal formula, and
    // the process was created before now on the same clock.
    const std::int64_t created =
        st.creation_stamp / platform::kProcessStampFrequency - platform::kStampSecondsBefore1970;
    // The division drops the fraction of a second, and the extra second allows for rounding
    // between the two clocks. The lower bound of one year is loose on purpose: it catches a wrong
    // epoch, which would be off by far more.
    EXPECT_LE(created, static_cast<std::int64_t>(time(nullptr)) + 1);
    EXPECT_GT(created, static_cast<std::int64_t>(time(nullptr)) - 24 * 3600 * 365);
    EXPECT_LE(st.creation_stamp, platform::process_sample_stamp());
    // The same process reads the same stamp every time.
    platform::ProcessStat again;
    ASSERT_TRUE(platform::read_process_stat(getpid(), &again));
    // Callers can tell a reused pid from the same process by its creation stamp only if the stamp
    // does not drift between reads, so the match must be exact.
    EXPECT_EQ(again.creation_stamp, st.creation_stamp);
    EXPECT_FALSE(platform::read_process_stat(0, &st));
    EXPECT_FALSE(platform::read_process_stat(-3, &st));
    EXPECT_EQ(platform::last_error(), platform::kErrorInvalidParameter);
}

TEST(ProcessTable, ZombiesAreReadButNotListedAndOwnersAreAccounts) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    // Not reaped yet: wait until it has ended.
    siginfo_t info{};
    // WNOWAIT waits for the end but leaves the zombie in the table, which the stat read and both
    // listings below depend on.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    platform::ProcessStat st;
    ASSERT_TRUE(platform::read_process_stat(child, &st));
    EXPECT_TRUE(st.zombie);
    std::vector<platform::ProcessStat> all;
    ASSERT_TRUE(platform::read_all_process_stats(&all));
    // The lambda captures the list by reference, so the same call answers for the second listing
    // once that has been read into it.
    auto has = [&](pid_t pid) {
        return std::any_of(all.begin(), all.end(), [&](const platform::ProcessStat& s) { return s.pid == pid; });
    };
    EXPECT_TRUE(has(getpid()));
    EXPECT_FALSE(has(child));
    // With the second argument true the listing includes zombies; by default it leaves them out,
    // though read_process_stat() on the pid itself still succeeds.
    ASSERT_TRUE(platform::read_all_process_stats(&all, true));
    EXPECT_TRUE(has(child));
    waitpid(child, nullptr, 0);

    // The starting values 12345 and 7 are not the expected answers, so a call that returned true
    // without writing its result would show.
    std::uint32_t uid = 12345;
    ASSERT_TRUE(platform::process_owner_uid(getpid(), &uid));
    EXPECT_EQ(uid, geteuid());
    std::uint32_t root_uid = 7;
    ASSERT_TRUE(platform::uid_of_account("root", &root_uid));
    EXPECT_EQ(root_uid, 0u);
    std::string name;
    ASSERT_TRUE(platform::account_of_uid(0, &name));
    EXPECT_EQ(name, "root");
    EXPECT_FALSE(platform::uid_of_account("no-such-account-here", &uid));
    EXPECT_FALSE(platform::uid_of_account("", &uid));
}

TEST(ProcessTable, ThreadsBelongToTheirProcess) {
    std::atomic<std::int32_t> tid{0};
    std::atomic<bool> done{false};
    std::thread t([&] {
        tid = platform::current_thread_id();
        while (!done) std::this_thread::yield();
    });
    while (tid == 0) std::this_thread::yield();
    std::vector<std::int32_t> tids;
    ASSERT_TRUE(platform::thread_ids_of(getpid(), &tids));
    EXPECT_NE(std::find(tids.begin(), tids.end(), tid.load()), tids.end());
    EXPECT_NE(std::find(tids.begin(), tids.end(), platform::current_thread_id()), tids.end());
    EXPECT_EQ(platform::process_of_thread(tid), getpid());
    done = true;
    t.join();
    EXPECT_EQ(platform::process_of_thread(-1), -1);
}

TEST(ProcessTable, ChildIsYoungerAndNamedAfterItsExecutable) {
    std::uint64_t mine = 0;
    ASSERT_TRUE(platform::process_creation_time(getpid(), &mine));
    // The pipe holds the child alive: its read blocks until the parent closes the write end.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c;
        // The child has to drop its own copy of the write end, or it would never see end of file
        // and the final waitpid would hang.
        close(fds[1]);
        (void)!read(fds[0], &c, 1);
        _exit(0);
    }
    close(fds[0]);
    std::uint64_t theirs = 0;
    EXPECT_TRUE(platform::process_creation_time(child, &theirs));
    // Equality is allowed because both processes may start within the same clock tick.
    EXPECT_GE(theirs, mine);
    std::int32_t parent = 0;
    EXPECT_TRUE(platform::parent_process_id(child, &parent));
    EXPECT_EQ(parent, getpid());
    std::string name, exe;
    EXPECT_TRUE(platform::process_base_name(child, &name));
    ASSERT_TRUE(platform::executable_path(&exe));
    // The forked child never calls exec, so it still runs the test's executable. The expected name
    // is the part after the last slash: "/a/b/tests" gives "tests".
    EXPECT_EQ(name, exe.substr(exe.rfind('/') + 1));
    EXPECT_EQ(exe.front(), '/');
    close(fds[1]);
    int status = 0;
    waitpid(child, &status, 0);
    // Once reaped, the pid no longer names a process and the query must fail.
    EXPECT_FALSE(platform::process_creation_time(child, &theirs));
}

}  // namespace
