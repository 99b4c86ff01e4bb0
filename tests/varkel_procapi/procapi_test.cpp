// ProcAPI on real children (usage, zombies, lists, basic usage) and the
// CPU-usage history driven with chosen sample times.
#include "varkel_procapi/procapi.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "varkel_procapi/process_tree.h"
#include "varkel_utils/log/log_capture.h"

namespace {

// The process's user plus system CPU time in seconds, read from the
// kernel's own account of it, and the monotonic time of the reading.
struct CpuReading {
    double cpu = -1;
    double when = 0;
};
CpuReading cpu_of(int pid) {
    CpuReading reading;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    reading.when = now.tv_sec + now.tv_nsec / 1e9;
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return reading;
    char text[1024] = {};
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    // Fields after the command's closing parenthesis: state is field 3,
    // utime 14 and stime 15.
    const char* rest = strrchr(text, ')');
    unsigned long utime = 0, stime = 0;
    if (rest && sscanf(rest + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) == 2) {
        reading.cpu = static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
    }
    return reading;
}

class ProcApiTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        ProcAPI::release_all();
    }
    void TearDown() override {
        ProcAPI::release_all();
        LoggedTest::TearDown();
    }
    // A record of a process that does not exist, for the history alone.
    static ProcessRecord fake(int pid, int age, int created = 1000) {
        ProcessRecord r;
        r.reset();
        r.pid = pid;
        r.age = age;
        r.creation_time = created;
        return r;
    }
};

TEST_F(ProcApiTest, BusyChildsSecondSampleIsTheShareTheKernelCounted) {
    proctest::HeldChild busy = proctest::HeldChild::start(true);
    ASSERT_GT(busy.pid, 0);
    ProcessRecord* first = nullptr;
    int status = -1;
    const CpuReading before_first = cpu_of(busy.pid);
    ASSERT_EQ(ProcAPI::getProcInfo(busy.pid, first, status), 0);
    const CpuReading after_first = cpu_of(busy.pid);
    std::unique_ptr<ProcessRecord> own_first(first);
    EXPECT_EQ(status, kProcOk);
    EXPECT_EQ(first->pid, busy.pid);
    EXPECT_EQ(first->ppid, getpid());
    EXPECT_GT(first->imgsize, 0u);
    // Seconds since 1970 by the stamp's literal conversion.
    EXPECT_NEAR(first->creation_time, static_cast<double>(time(nullptr)), 60);
    EXPECT_EQ(first->creation_time, static_cast<int>(first->birthday / 10000000 - 11644473600LL));
    // The second sample comes once the child has had half a second of CPU
    // and over a second has passed, however long a loaded machine takes.
    CpuReading before_second = cpu_of(busy.pid);
    while ((before_second.cpu - after_first.cpu < 0.5 || before_second.when - after_first.when < 1.2) &&
           before_second.when - after_first.when < 120) {
        usleep(10000);
        before_second = cpu_of(busy.pid);
    }
    ASSERT_GE(after_first.cpu, 0);
    ASSERT_GE(before_second.cpu - after_first.cpu, 0.5) << "the busy child had no CPU for two minutes";
    ProcessRecord second;
    ProcessRecord* p = &second;
    ASSERT_EQ(ProcAPI::getProcInfo(busy.pid, p, status), 0);
    const CpuReading after_second = cpu_of(busy.pid);
    // The usage is the share of a CPU the child had between the samples.
    // Each sample lies between the kernel readings around it, so the share
    // lies between the least and the most those readings allow (a tick's
    // rounding either way), on an idle machine and on a loaded one alike.
    const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    const double least =
        100.0 * (before_second.cpu - after_first.cpu - 2 * tick) / (after_second.when - before_first.when);
    const double most =
        100.0 * (after_second.cpu - before_first.cpu + 2 * tick) / (before_second.when - after_first.when);
    EXPECT_GT(second.cpuusage, 0.0);
    EXPECT_GE(second.cpuusage, least);
    EXPECT_LE(second.cpuusage, most);
    EXPECT_LT(second.cpuusage, 150.0);
    EXPECT_EQ(second.birthday, first->birthday);
    busy.finish();
}

TEST_F(ProcApiTest, ZombiesAndMissingProcessesAreNotFound) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    ProcessRecord record;
    ProcessRecord* p = &record;
    int status = 0;
    EXPECT_EQ(ProcAPI::getProcInfo(child, p, status), 1);
    EXPECT_EQ(status, kProcNotFound);
    EXPECT_EQ(record.pid, -1);  // reset
    EXPECT_TRUE(logged("ProcAPI: pid # " + std::to_string(child) + " was not found"));
    waitpid(child, nullptr, 0);
    RawProcessRecord raw;
    EXPECT_EQ(ProcAPI::read_raw_record(child, raw, status), 1);
    EXPECT_EQ(status, kProcNotFound);
    EXPECT_EQ(ProcAPI::getProcInfo(0, p, status), 1);
}

TEST_F(ProcApiTest, HistoryKeepsTheOlderBaseForSamplesUnderASecondApart) {
    const int pid = 0x7ffffff0;
    ProcessRecord r = fake(pid, 10);
    ProcAPI::sample_cpu_usage(r, 5.0, 100, 0, 5000.0);
    EXPECT_DOUBLE_EQ(r.cpuusage, 50.0);  // CPU over age without a sample
    EXPECT_EQ(r.majfault, 10u);
    ProcessRecord close_by = fake(pid, 10);
    ProcAPI::sample_cpu_usage(close_by, 5.3, 130, 0, 5000.5);
    EXPECT_DOUBLE_EQ(close_by.cpuusage, 50.0);
    EXPECT_EQ(close_by.majfault, 10u);
    // Measured from the older base (5000.0, 5.0 s, 100 faults), not from
    // the sample half a second ago.
    ProcessRecord later = fake(pid, 12);
    ProcAPI::sample_cpu_usage(later, 7.0, 140, 0, 5002.0);
    EXPECT_DOUBLE_EQ(later.cpuusage, 100.0);
    EXPECT_EQ(later.majfault, 20u);
    // CPU that went backwards: the previous figures stay.
    ProcessRecord back = fake(pid, 13);
    ProcAPI::sample_cpu_usage(back, 6.0, 150, 0, 5004.0);
    EXPECT_DOUBLE_EQ(back.cpuusage, 100.0);
    EXPECT_EQ(back.majfault, 20u);
    EXPECT_EQ(ProcAPI::history_size(), 1u);
}

TEST_F(ProcApiTest, AnotherCreationTimeStartsAFreshHistory) {
    struct Case {
        int created;
        double expected;  // 0.5 s more over 1 s, or 50 % from age
    };
    for (Case c : {Case{1002, 50.0}, Case{998, 50.0}, Case{1003, 40.0}, Case{997, 40.0}}) {
        ProcAPI::release_all();
        const int pid = 0x7ffffff1;
        ProcessRecord r = fake(pid, 10, 1000);
        ProcAPI::sample_cpu_usage(r, 3.5, 0, 0, 100.0);
        ProcessRecord again = fake(pid, 10, c.created);
        ProcAPI::sample_cpu_usage(again, 4.0, 0, 0, 101.0);
        EXPECT_DOUBLE_EQ(again.cpuusage, c.expected) << "created " << c.created;
    }
}

TEST_F(ProcApiTest, NegativeValuesAreClampedWithTheirSanityLine) {
    ProcessRecord r = fake(0x7ffffff2, -4);
    r.user_time = -3;
    r.sys_time = -2;
    ProcAPI::sample_cpu_usage(r, 2.0, 0, 0, 10.0);
    EXPECT_EQ(r.cpuusage, 0.0);
    EXPECT_EQ(r.user_time, 0);
    EXPECT_EQ(r.sys_time, 0);
    EXPECT_EQ(r.age, 0);
    const std::string pid = std::to_string(0x7ffffff2);
    EXPECT_TRUE(logged("ProcAPI sanity failure on pid " + pid + ", cpuusage = -50.000000"));
    EXPECT_TRUE(logged("ProcAPI sanity failure on pid " + pid + ", user_time = -3"));
    EXPECT_TRUE(logged("ProcAPI sanity failure on pid " + pid + ", sys_time = -2"));
    EXPECT_TRUE(logged("ProcAPI sanity failure on pid " + pid + ", age = -4"));
}

TEST_F(ProcApiTest, HistoryEntriesGoAfterTwoPurgesWithoutASample) {
    ProcessRecord a = fake(0x7ffffff3, 1);
    ProcAPI::sample_cpu_usage(a, 0, 0, 0, 4000.0);  // the first purge: now
    ProcessRecord b = fake(0x7ffffff4, 1);
    ProcAPI::sample_cpu_usage(b, 0, 0, 0, 7601.0);  // marks a stale
    EXPECT_EQ(ProcAPI::history_size(), 2u);
    ProcAPI::sample_cpu_usage(b, 0, 0, 0, 11202.0);  // drops a, b was sampled
    EXPECT_EQ(ProcAPI::history_size(), 1u);
}

TEST_F(ProcApiTest, ListOfAllProcessesAndBasicUsage) {
    proctest::HeldChild held = proctest::HeldChild::start();
    ProcessRecord* list = ProcAPI::all_processes();
    ASSERT_NE(list, nullptr);
    bool self = false, child = false;
    for (ProcessRecord* r = list; r; r = r->next) {
        self = self || r->pid == getpid();
        child = child || (r->pid == held.pid && r->ppid == getpid());
    }
    ProcAPI::free_process_list(list);
    EXPECT_TRUE(self);
    EXPECT_TRUE(child);
    ProcApiListStats lists;
    EXPECT_EQ(ProcAPI::list_statistics(lists), 1);
    EXPECT_GT(lists.processes_sampled, 1);
    ProcApiQueryStats queries;
    EXPECT_GE(ProcAPI::query_statistics(queries), 1);

    double user = -1, sys = -1;
    const int64_t own = ProcAPI::basic_usage(getpid(), &user, &sys);
    EXPECT_GT(own, 0);
    EXPECT_GE(user, 0);
    const int64_t other = ProcAPI::basic_usage(held.pid, &user, &sys);
    EXPECT_GT(other, 0);  // the image size
    held.finish();
    EXPECT_EQ(ProcAPI::basic_usage(held.pid > 0 ? held.pid : 0x7ffffff5, &user, &sys), 0);
    EXPECT_EQ(user, 0);
    EXPECT_EQ(sys, 0);
}

TEST_F(ProcApiTest, PrintRecordWritesOneGroupPerLine) {
    ProcessRecord r;
    r.reset();
    r.imgsize = 2048;
    r.rssize = 1024;
    r.majfault = 3;
    r.user_time = 4;
    r.sys_time = 5;
    r.creation_time = 6;
    r.age = 7;
    r.cpuusage = 12.5;
    r.pid = 42;
    r.ppid = 1;
    char buf[512] = {};
    FILE* out = fmemopen(buf, sizeof buf - 1, "w");
    ASSERT_NE(out, nullptr);
    ProcAPI::print_record(out, &r);
    ProcAPI::print_record(out, nullptr);
    fclose(out);
    EXPECT_STREQ(buf,
                 "process image, rss, in k: 2048, 1024\n"
                 "minor & major page faults: 0, 3\n"
                 "Times:  user, system, creation, age: 4 5 6 7\n"
                 "percent cpu usage of this process: 12.50\n"
                 "pid is 42, ppid is 1\n"
                 "\n");
}

}  // namespace
