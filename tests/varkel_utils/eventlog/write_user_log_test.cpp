// The per-job side of the event-log writer: the bytes of a job's text and
// XML logs against golden files, several logs per job, the event mask, the
// null device, a log that cannot be opened, the job-ad information event
// and the hand-off of an open log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "varkel_utils/eventlog/file_lock.h"
#include "varkel_utils/eventlog/status_factory_events.h"
#include "writer_fixtures.h"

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
    EXPECT_TRUE(ad.InsertAttrText("JobAdInformationAttrs = \"Owner, RequestCpus Rank,WantCheckpoint Requirements Missing\""));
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

}  // namespace
