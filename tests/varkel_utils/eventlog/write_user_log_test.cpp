// The per-job side of the event-log writer: the bytes of a job's text and
// XML logs against golden files, several logs per job, the event mask, the
// null device, a log that cannot be opened, the job-ad information event
// and the hand-off of an open log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "varkel_utils/eventlog/file_lock.h"
#include "varkel_utils/eventlog/lifecycle_events.h"
#include "varkel_utils/eventlog/status_factory_events.h"
#include "writer_fixtures.h"

namespace write_user_log_test {

using namespace writer_test;
using eventlog_test::ClockScope;
using eventlog_test::read_golden;
using eventlog_test::updating_golden;
using eventlog_test::write_golden;

namespace {

compat_lodax::Lodax job_ad() {
    compat_lodax::Lodax ad;
    EXPECT_TRUE(ad.InsertAttrText("Owner = \"alice\""));
    EXPECT_TRUE(ad.InsertAttrText("RequestCpus = 2 * 2"));
    EXPECT_TRUE(ad.InsertAttrText("Rank = 0.5"));
    EXPECT_TRUE(ad.InsertAttrText("WantCheckpoint = true"));
    EXPECT_TRUE(ad.InsertAttrText("Requirements = { 1, 2 }"));
    EXPECT_TRUE(
        ad.InsertAttrText("JobAdInformationAttrs = \"Owner, RequestCpus Rank,WantCheckpoint Requirements Missing\""));
    return ad;
}

TEST_F(WriterTest, JobLogsMatchTheGoldenFiles) {
    ClockScope clock(eventlog_test::utc_seconds(2024, 3, 4, 5, 6, 7));
    struct Case {
        const char* golden;
        const char* options;
    } cases[] = {
        {"writer_job_log.txt", "ISO_DATE UTC"},
        {"writer_job_log.xml", "XML ISO_DATE UTC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.golden);
        param_store("DEFAULT_USERLOG_FORMAT_OPTIONS", c.options);
        std::string log = path(c.golden);
        {
            WriteUserLog writer;
            ASSERT_TRUE(writer.initialize(log.c_str(), 12, 3, 0));
            compat_lodax::Lodax ad = job_ad();
            EXPECT_TRUE(write_aborted(writer, &ad));
            GenericEvent note;
            note.setInfo("a note from the queue");
            EXPECT_TRUE(writer.writeEvent(&note));
        }
        std::string written = read_file(log);
        EXPECT_EQ(written.find('\r'), std::string::npos) << "event logs are written with LF line ends";
        if (updating_golden()) write_golden(c.golden, written);
        EXPECT_EQ(written, read_golden(c.golden));
        // Three events come back whole: the job's, its information event, the note.
        EXPECT_EQ(read_events(log).size(), 3u);
    }
}

TEST_F(WriterTest, SecondLogGetsTextAndOnlyMaskedEvents) {
    param_store("DEFAULT_USERLOG_FORMAT_OPTIONS", "XML ISO_DATE UTC");
    std::string first = path("first.log"), second = path("second.log");
    WriteUserLog writer;
    ASSERT_TRUE(writer.initialize(std::vector<std::string>{first, second}, 5, 0, 0));
    writer.setEventMask({ULOG_GENERIC});

    EXPECT_TRUE(write_aborted(writer));
    EXPECT_EQ(read_file(second), "") << "the mask holds no 9";
    GenericEvent note;
    note.setInfo("masked in");
    EXPECT_TRUE(writer.writeEvent(&note));

    std::string xml = read_file(first);
    EXPECT_EQ(xml.rfind("<c>", 0), 0u) << xml;
    EXPECT_EQ(read_events(first).size(), 2u);
    std::string text = read_file(second);
    EXPECT_EQ(text.rfind("008 (005.000.000) ", 0), 0u) << text;
    EXPECT_NE(text.find("masked in"), std::string::npos);
}

TEST_F(WriterTest, NullDeviceLogsDropEvents) {
    for (const char* name : {"/dev/null", "NUL", "nul"}) {
        SCOPED_TRACE(name);
        WriteUserLog writer;
        ASSERT_TRUE(writer.initialize(name, 1, 0, 0));
        EXPECT_TRUE(writer.isInitialized());
        EXPECT_TRUE(write_aborted(writer));
    }
    EXPECT_FALSE(TempTree::exists("NUL"));
    EXPECT_FALSE(TempTree::exists("nul"));
}

TEST_F(WriterTest, WithoutEventLogOnlyUserLogsAreWrittenAndNothingWarns) {
    WriteUserLog writer;
    ASSERT_TRUE(writer.initialize(path("job.log").c_str(), 1, 0, 0));
    EXPECT_TRUE(write_aborted(writer));
    EXPECT_EQ(read_events(path("job.log")).size(), 1u);
    EXPECT_EQ(logged("global"), 0u);
    EXPECT_EQ(logged("WARNING"), 0u);
}

TEST_F(WriterTest, UnopenableLogLeavesWriterUninitialisedAndSaysSoOnce) {
    std::string good = path("good.log");
    WriteUserLog writer;
    EXPECT_FALSE(writer.initialize(std::vector<std::string>{good, path("missing/dir/job.log")}, 1, 0, 0));
    EXPECT_FALSE(writer.isInitialized());
    bool written = true;
    std::unique_ptr<ULogEvent> event(aborted_event(1));
    EXPECT_TRUE(writer.writeEvent(event.get(), nullptr, &written));
    EXPECT_FALSE(written);
    EXPECT_TRUE(write_aborted(writer));
    EXPECT_EQ(logged("WriteUserLog: not initialized @ writeEvent()"), 1u);
    EXPECT_EQ(logged("WriteUserLog::initialize: failed to open file"), 1u);
    EXPECT_EQ(read_file(good), "");
}

TEST_F(WriterTest, JobAdInformationEventCarriesEvaluatedAttributes) {
    std::string log = path("job.log");
    WriteUserLog writer;
    ASSERT_TRUE(writer.initialize(log.c_str(), 7, 1, 0));
    compat_lodax::Lodax ad = job_ad();
    EXPECT_TRUE(write_aborted(writer, &ad));

    auto events = read_events(log);
    ASSERT_EQ(events.size(), 2u);
    auto* info = dynamic_cast<JobAdInformationEvent*>(events[1].get());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->cluster, 7);
    EXPECT_EQ(info->proc, 1);
    const compat_lodax::Lodax* record = info->getJobAd();
    ASSERT_NE(record, nullptr);
    std::string text;
    int number = 0;
    long long cpus = 0;
    double rank = 0;
    bool checkpoint = false;
    EXPECT_TRUE(record->LookupString("Owner", text));
    EXPECT_EQ(text, "alice");
    EXPECT_TRUE(record->LookupIntValue("RequestCpus", cpus));
    EXPECT_EQ(cpus, 4);
    EXPECT_TRUE(record->LookupRealValue("Rank", rank));
    EXPECT_DOUBLE_EQ(rank, 0.5);
    EXPECT_TRUE(record->LookupBoolValue("WantCheckpoint", checkpoint));
    EXPECT_TRUE(checkpoint);
    EXPECT_EQ(record->Lookup("Requirements"), nullptr) << "a list is not a plain value";
    EXPECT_EQ(record->Lookup("Missing"), nullptr);
    EXPECT_TRUE(record->LookupIntValue("TriggerEventTypeNumber", number));
    EXPECT_EQ(number, ULOG_JOB_ABORTED);
    EXPECT_TRUE(record->LookupString("TriggerEventTypeName", text));
    EXPECT_EQ(text, "ULOG_JOB_ABORTED");
}

TEST_F(WriterTest, UserLogCacheSharesOneOpenFile) {
    std::string log = path("shared.log");
    UserLogCache cache;
    {
        WriteUserLog a, b;
        a.setLogFileCache(&cache);
        b.setLogFileCache(&cache);
        ASSERT_TRUE(a.initialize(log.c_str(), 1, 0, 0));
        ASSERT_TRUE(b.initialize(log.c_str(), 2, 0, 0));
        ASSERT_EQ(cache.size(), 1u);
        EXPECT_EQ(cache.begin()->second->job_ids.size(), 2u);
        EXPECT_TRUE(write_aborted(a));
        EXPECT_TRUE(write_aborted(b));
    }
    // The writers are gone; the cache still holds the file open.
    EXPECT_GE(cache.begin()->second->fd, 0);
    auto events = read_events(log);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]->cluster, 1);
    EXPECT_EQ(events[1]->cluster, 2);
}

TEST(OpenUserLogTest, MoveHandsOffTheDescriptor) {
    int fd = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(fd, 0);
    OpenUserLog first("a.log");
    first.fd = fd;
    OpenUserLog second(std::move(first));
    EXPECT_TRUE(first.handed_off);
    EXPECT_EQ(second.fd, fd);
    OpenUserLog third("b.log");
    third = std::move(second);
    EXPECT_TRUE(second.handed_off);
    EXPECT_EQ(third.path, "a.log");
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    third.close(false);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

}  // namespace

namespace {

// A lock held elsewhere past the (simulated) wait: the failure is logged
// with the file's path and the event is written all the same.
TEST_F(WriterTest, LockThatCannotBeTakenIsLoggedAndTheEventStillWritten) {
    param_store("ENABLE_USERLOG_LOCKING", "true");
    long saved_wait = file_lock_settings().max_wait_seconds;
    file_lock_settings().max_wait_seconds = 1;
    std::string log = path("job.log");
    WriteUserLog writer;
    ASSERT_TRUE(writer.initialize(log.c_str(), 1, 0, 0));
    {
        // Both the path's mutex and the descriptor's byte lock are held.
        FileLock holder(log.c_str());
        ASSERT_TRUE(holder.obtain(WRITE_LOCK));
        int fd = ::open(log.c_str(), O_WRONLY);
        ASSERT_EQ(lock_file_plain(fd, WRITE_LOCK, false), 0);
        EXPECT_TRUE(write_aborted(writer));
        ::close(fd);
    }
    file_lock_settings().max_wait_seconds = saved_wait;
    EXPECT_EQ(logged("WriteUserLog: could not lock " + log), 1u);
    EXPECT_EQ(read_events(log).size(), 1u);
}

// A write cut short by the file size limit (a full disk cuts it the same
// way): the writer reports the failure and takes the torn bytes off again,
// so the next event is read back whole and nothing merges with the torn one.
TEST_F(WriterTest, TornEventIsCutSoTheNextOneIsReadWhole) {
    const std::string log = path("job.log");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        WriteUserLog writer;
        // The limit holds for every file the process writes: a first event
        // larger than the debug log keeps that log below it.
        std::unique_ptr<JobAbortedEvent> first(aborted_event(1));
        first->setReason(std::string(100000, 'r').c_str());
        if (!writer.initialize(log.c_str(), 1, 0, 0) || !writer.writeEvent(first.get())) _exit(2);
        struct stat st;
        struct rlimit normal, small;
        if (stat(log.c_str(), &st) != 0 || getrlimit(RLIMIT_FSIZE, &normal) != 0) _exit(3);
        small = normal;
        small.rlim_cur = static_cast<rlim_t>(st.st_size) + 40;
        if (setrlimit(RLIMIT_FSIZE, &small) != 0) _exit(4);
        JobHeldEvent held;
        held.setReason("this event does not fit in what is left");
        if (writer.writeEvent(&held)) _exit(5);
        if (setrlimit(RLIMIT_FSIZE, &normal) != 0) _exit(6);
        JobReleasedEvent released;
        released.setReason("written after the torn one");
        _exit(writer.writeEvent(&released) ? 0 : 7);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    auto events = read_events(log);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]->eventNumber, ULOG_JOB_ABORTED);
    auto* released = dynamic_cast<JobReleasedEvent*>(events[1].get());
    ASSERT_NE(released, nullptr);
    EXPECT_STREQ(released->getReason(), "written after the torn one");
    EXPECT_EQ(logged("WriteUserLog: cut a partly written event (40 bytes) from the log"), 1u);
}

// Reasons a user sets may hold line feeds, even a line "..." followed by
// the text of an event: each such reason stays inside its event and reads
// back as one event with the same text; a one-line reason is written as
// it always was.
TEST_F(WriterTest, ReasonsWithLineFeedsStayInsideTheirEvent) {
    const std::string forged =
        "first line\n...\n009 (666.000.000) 2024-03-04 05:06:07Z Job was aborted by the user.\n\tforged\n...";
    const std::string log = path("job.log");
    WriteUserLog writer;
    ASSERT_TRUE(writer.initialize(log.c_str(), 1, 0, 0));
    JobHeldEvent held;
    held.setReason(forged.c_str());
    held.setReasonCode(3);
    held.setReasonSubCode(4);
    JobAbortedEvent aborted;
    aborted.setReason(forged.c_str());
    JobReleasedEvent released;
    released.setReason(forged.c_str());
    GenericEvent generic;
    generic.setInfo("note\n...\n009 (666.000.000) 2024-03-04 05:06:07Z Job was aborted by the user.");
    JobAbortedEvent plain;
    plain.setReason("one line");
    for (ULogEvent* event : std::vector<ULogEvent*>{&held, &aborted, &released, &generic, &plain}) {
        ASSERT_TRUE(writer.writeEvent(event));
    }

    auto events = read_events(log);
    ASSERT_EQ(events.size(), 5u);
    for (const auto& event : events) EXPECT_EQ(event->cluster, 1);
    auto* held_read = dynamic_cast<JobHeldEvent*>(events[0].get());
    auto* aborted_read = dynamic_cast<JobAbortedEvent*>(events[1].get());
    auto* released_read = dynamic_cast<JobReleasedEvent*>(events[2].get());
    auto* generic_read = dynamic_cast<GenericEvent*>(events[3].get());
    ASSERT_TRUE(held_read && aborted_read && released_read && generic_read);
    EXPECT_EQ(held_read->getReason(), forged);
    EXPECT_EQ(held_read->getReasonCode(), 3);
    EXPECT_EQ(held_read->getReasonSubCode(), 4);
    EXPECT_EQ(aborted_read->getReason(), forged);
    EXPECT_EQ(released_read->getReason(), forged);
    EXPECT_STREQ(generic_read->info, "note");
    const std::string text = read_file(log);
    EXPECT_NE(text.find("\tfirst line\n\t...\n\t009 (666.000.000)"), std::string::npos) << text;
    EXPECT_NE(text.find("Job was aborted by the user.\n\tone line\n...\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace write_user_log_test
