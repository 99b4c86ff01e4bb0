// The per-job side of the event-log writer: the bytes of a job's text and
// XML logs against golden files, several logs per job, the event mask, the
// null device, a log that cannot be opened, the job-ad information event,
// the hand-off of an open log, a log removed under its writer, torn tails
// and appends under way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "varkel_utils/eventlog/file_lock.h"
#include "varkel_utils/eventlog/lifecycle_events.h"
#include "varkel_utils/eventlog/internal/status_factory_events.h"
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

// A job's log removed or replaced while its writer holds it open: the next
// event goes to the file at the path (made again when it is gone), with the
// file's lock when writers lock, or the writer reports that it could not be
// written; never is an event reported written into a file no one can read.
TEST_F(WriterTest, AnEventToARemovedJobLogReachesThePathOrFails) {
    const std::string log = path("job.log");
    const struct {
        const char* what;
        void (*change)(const std::string& log);
        bool written;
        std::vector<int> clusters;
    } cases[] = {
        {"removed", [](const std::string& l) { ASSERT_EQ(unlink(l.c_str()), 0); }, true, {2}},
        {"replaced",
         [](const std::string& l) {
             reader_test::write_file(l + ".new", reader_test::job_text(5));
             ASSERT_EQ(rename((l + ".new").c_str(), l.c_str()), 0);
         },
         true,
         {5, 2}},
        {"a directory now",
         [](const std::string& l) {
             ASSERT_EQ(unlink(l.c_str()), 0);
             ASSERT_EQ(mkdir(l.c_str(), 0755), 0);
         },
         false,
         {}},
    };
    for (const bool locking : {false, true}) {
        param_store("ENABLE_USERLOG_LOCKING", locking ? "true" : "false");
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (locking ? ", locking" : ""));
            rmdir(log.c_str());
            unlink(log.c_str());
            WriteUserLog writer;
            ASSERT_TRUE(writer.initialize(log.c_str(), 2, 0, 0));
            ASSERT_TRUE(write_aborted(writer));
            c.change(log);
            std::unique_ptr<ULogEvent> event(aborted_event(1));
            bool written = !c.written;
            EXPECT_EQ(writer.writeEvent(event.get(), nullptr, &written), c.written);
            EXPECT_EQ(written, c.written);
            std::vector<int> clusters;
            for (const auto& e : read_events(log)) clusters.push_back(e->cluster);
            EXPECT_EQ(clusters, c.clusters);
        }
    }
    rmdir(log.c_str());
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

// Reasons and generic texts a user sets may hold line feeds, even a line
// "..." followed by the text of an event: each such text stays inside its
// event and reads back as one event with the same text; a one-line text is
// written as it always was.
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
    EXPECT_STREQ(generic_read->info, "note\n...\n009 (666.000.000) 2024-03-04 05:06:07Z Job was aborted by the user.");
    const std::string text = read_file(log);
    EXPECT_NE(text.find("\tfirst line\n\t...\n\t009 (666.000.000)"), std::string::npos) << text;
    EXPECT_NE(text.find("Job was aborted by the user.\n\tone line\n...\n"), std::string::npos) << text;
}

// Texts the log cannot give back as they were written (a line end of a
// carriage return and a line feed, which reads as a line feed; a generic
// text that is the closing line, empty or begins with a blank) are refused
// with an error, and nothing of the event reaches the log; texts near them
// are written and read back as they were.
TEST_F(WriterTest, TextsThatCannotReadBackAreRefused) {
    const std::string log = path("job.log");
    WriteUserLog writer;
    ASSERT_TRUE(writer.initialize(log.c_str(), 1, 0, 0));
    for (const char* reason : {"held\r\nfor two lines", "ends in a carriage return\r"}) {
        SCOPED_TRACE(reason);
        JobHeldEvent held;
        held.setReason(reason);
        EXPECT_FALSE(writer.writeEvent(&held));
    }
    for (const char* info : {"...", "", " begins with a blank", "...\nsecond line"}) {
        SCOPED_TRACE(info);
        GenericEvent generic;
        generic.setInfo(info);
        EXPECT_FALSE(writer.writeEvent(&generic));
    }
    EXPECT_EQ(read_file(log), "");
    EXPECT_EQ(logged("WriteUserLog: refused an event whose text would not read back as written"), 6u);

    const std::vector<std::string> kept = {"a carriage\rreturn inside", "....", "two\n\tlines", "..."};
    for (const std::string& text : kept) {
        JobHeldEvent held;
        held.setReason(text.c_str());
        ASSERT_TRUE(writer.writeEvent(&held)) << text;
    }
    GenericEvent generic;
    generic.setInfo(". ..");
    ASSERT_TRUE(writer.writeEvent(&generic));
    auto events = read_events(log);
    ASSERT_EQ(events.size(), kept.size() + 1);
    for (size_t i = 0; i < kept.size(); ++i) {
        auto* held = dynamic_cast<JobHeldEvent*>(events[i].get());
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(held->getReason(), kept[i]);
    }
    auto* generic_read = dynamic_cast<GenericEvent*>(events.back().get());
    ASSERT_NE(generic_read, nullptr);
    EXPECT_STREQ(generic_read->info, ". ..");
}

// The outcomes of reading a whole log: the clusters of the events read,
// in order, and the number of bad events.
struct LogReadBack {
    std::vector<int> clusters;
    int bad = 0;
};
LogReadBack read_back(const std::string& log) {
    LogReadBack back;
    ReadUserLog reader(log.c_str(), true);
    EXPECT_TRUE(reader.isInitialized());
    for (;;) {
        reader_test::Read r = reader_test::read_one(reader);
        if (r.outcome == ULOG_OK) {
            back.clusters.push_back(r.cluster);
        } else if (r.outcome == ULOG_RD_ERROR) {
            ++back.bad;
        } else {
            EXPECT_EQ(r.outcome, ULOG_NO_EVENT);
            return back;
        }
    }
}

// A log whose last event is torn at any byte (its writer died inside it):
// the next writer ends the torn part before it appends, without cutting
// anything already in the file, so the torn event reads as one bad event
// and the new one whole after it.
TEST_F(WriterTest, ATornTailIsEndedBeforeTheNextEvent) {
    const std::string scratch = path("scratch.log");
    {
        WriteUserLog writer;
        ASSERT_TRUE(writer.initialize(scratch.c_str(), 9, 0, 0));
        JobHeldEvent held;
        held.setReason("held for\ntwo lines");
        ASSERT_TRUE(writer.writeEvent(&held));
    }
    const std::string torn = read_file(scratch);
    const std::string first = reader_test::job_text(1);
    const std::string log = path("job.log");
    for (size_t cut = 1; cut < torn.size(); ++cut) {
        SCOPED_TRACE(cut);
        reader_test::write_file(log, first + torn.substr(0, cut));
        WriteUserLog writer;
        ASSERT_TRUE(writer.initialize(log.c_str(), 2, 0, 0));
        ASSERT_TRUE(write_aborted(writer));
        const std::string text = read_file(log);
        EXPECT_EQ(text.compare(0, first.size() + cut, first + torn.substr(0, cut)), 0) << "the torn event was cut";
        const bool whole = cut + 1 == torn.size();
        LogReadBack back = read_back(log);
        EXPECT_EQ(back.clusters, whole ? (std::vector<int>{1, 9, 2}) : (std::vector<int>{1, 2}));
        EXPECT_EQ(back.bad, whole ? 0 : 1);
    }
    EXPECT_EQ(logged("WriteUserLog: the log ends inside an event another writer did not finish"), torn.size() - 1);
    // A log that ends where an event ends is appended to as it is, and so
    // is every record of an XML log.
    reader_test::write_file(log, first);
    WriteUserLog writer;
    ASSERT_TRUE(writer.initialize(log.c_str(), 2, 0, 0));
    ASSERT_TRUE(write_aborted(writer));
    EXPECT_EQ(read_file(log).substr(0, first.size() + 4), first + "009 ");
    const std::string xml_log = path("job.xml");
    WriteUserLog xml_writer;
    ASSERT_TRUE(xml_writer.initialize(xml_log.c_str(), 3, 0, 0));
    xml_writer.setUseXML(true);
    ASSERT_TRUE(write_aborted(xml_writer));
    ASSERT_TRUE(write_aborted(xml_writer));
    const std::string xml = read_file(xml_log);
    EXPECT_EQ(xml.find("\n\n"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("</c>\n<c>"), xml.size() / 2 - 5) << xml;
    EXPECT_EQ(logged("WriteUserLog: the log ends inside an event another writer did not finish"), torn.size() - 1);
}

// Another writer's append under way: half of it in the file, its writer
// holding the shared lock that writers that do not lock the log hold while
// they append.  It ends when the writer under test says it waits for it.
struct AppendUnderWay {
    int fd = -1;
    std::string rest;
    int waits = 0;
};
AppendUnderWay g_under_way;
void finish_append_under_way() {
    ++g_under_way.waits;
    if (g_under_way.fd < 0) return;
    EXPECT_EQ(write(g_under_way.fd, g_under_way.rest.data(), g_under_way.rest.size()),
              static_cast<ssize_t>(g_under_way.rest.size()));
    flock(g_under_way.fd, LOCK_UN);
    close(g_under_way.fd);
    g_under_way.fd = -1;
}

// Writers that do not lock the log: a look at the tail that meets another
// writer's append half copied sees a torn tail.  The writer waits for that
// append to end and looks again, so it ends nothing and puts no blank line
// between the two events.
TEST_F(WriterTest, AnAppendUnderWayIsNoTornTail) {
    const std::string log = path("job.log");
    const std::string first = reader_test::job_text(1), second = reader_test::job_text(3);
    const size_t half = 10;  // inside the header line
    reader_test::write_file(log, first + second.substr(0, half));
    g_under_way = AppendUnderWay();
    g_under_way.fd = open(log.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(g_under_way.fd, 0);
    ASSERT_EQ(flock(g_under_way.fd, LOCK_SH | LOCK_NB), 0);
    g_under_way.rest = second.substr(half);
    set_event_log_tail_wait_hook(&finish_append_under_way);
    WriteUserLog writer;
    ASSERT_TRUE(writer.initialize(log.c_str(), 2, 0, 0));
    EXPECT_TRUE(write_aborted(writer));
    set_event_log_tail_wait_hook(nullptr);
    EXPECT_EQ(g_under_way.waits, 1) << "the writer did not wait for the append under way";
    finish_append_under_way();
    const std::string text = read_file(log);
    EXPECT_EQ(text.find("\n\n"), std::string::npos) << text;
    EXPECT_EQ(text.compare(0, first.size() + second.size(), first + second), 0) << text;
    const LogReadBack back = read_back(log);
    EXPECT_EQ(back.clusters, (std::vector<int>{1, 3, 2}));
    EXPECT_EQ(back.bad, 0);
    EXPECT_EQ(logged("WriteUserLog: the log ends inside an event another writer did not finish"), 0u);
}

// Writer processes that do not lock the log append events that cross
// pages, all at once.  Each event is one whole write, so the file holds them
// back to back: no blank line between two, and every one reads back whole.
TEST_F(WriterTest, WritersThatDoNotLockPutNoBlankLinesBetweenEvents) {
    constexpr int kWriters = 4, kEvents = 300;
    const std::string log = path("job.log");
    const std::string reason(3000, 'r');
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t children[kWriters];
    for (int w = 0; w < kWriters; ++w) {
        children[w] = fork();
        ASSERT_GE(children[w], 0);
        if (children[w] == 0) {
            // Waits for other writers sleep for real.
            reset_clock_services();
            WriteUserLog writer;
            char c;
            if (!writer.initialize(log.c_str(), 10 + w, 0, 0) || read(go[0], &c, 1) != 1) _exit(2);
            for (int i = 0; i < kEvents; ++i) {
                JobHeldEvent held;
                held.setReason(reason.c_str());
                if (!writer.writeEvent(&held)) _exit(3);
            }
            _exit(0);
        }
    }
    ASSERT_EQ(write(go[1], std::string(kWriters, 'g').data(), kWriters), kWriters);
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    close(go[0]);
    close(go[1]);
    const std::string text = read_file(log);
    EXPECT_EQ(text.find("\n\n"), std::string::npos) << "a blank line at " << text.find("\n\n");
    const LogReadBack back = read_back(log);
    EXPECT_EQ(back.clusters.size(), static_cast<size_t>(kWriters * kEvents));
    EXPECT_EQ(back.bad, 0);
}

// Writer processes killed with SIGKILL while they write events of 1 MiB
// (a kill can end a write between pages), each followed by a new writer:
// every event read is whole, there are at most as many bad events as
// kills, and the event of the writer after the last kill is read.
TEST_F(WriterTest, WritersKilledInsideEventsNeverCostTheNextEvent) {
    constexpr int kKills = 6;
    const std::string log = path("job.log");
    const std::string body(1024 * 1024, 'k');
    for (int round = 0; round < kKills; ++round) {
        struct stat st;
        const off_t before = stat(log.c_str(), &st) == 0 ? st.st_size : 0;
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            WriteUserLog writer;
            if (!writer.initialize(log.c_str(), 100 + round, 0, 0)) _exit(2);
            for (;;) {
                JobHeldEvent held;
                held.setReason(body.c_str());
                if (!writer.writeEvent(&held)) _exit(3);
            }
        }
        // Kill it once it has written some events, at a point the load
        // decides; a writer that stopped by itself fails the test.
        const off_t enough = before + static_cast<off_t>(body.size()) * (1 + round % 3);
        const time_t deadline = time(nullptr) + 300;
        int status = 0;
        pid_t ended = 0;
        while ((stat(log.c_str(), &st) != 0 || st.st_size < enough) && time(nullptr) < deadline &&
               (ended = waitpid(child, &status, WNOHANG)) == 0) {
            usleep(100);
        }
        ASSERT_EQ(ended, 0) << "the writer ended by itself: " << status;
        ASSERT_EQ(kill(child, SIGKILL), 0);
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        ASSERT_GE(st.st_size, enough) << "the writer wrote too little in 300 s";
    }
    WriteUserLog last;
    ASSERT_TRUE(last.initialize(log.c_str(), 7, 0, 0));
    ASSERT_TRUE(write_aborted(last));

    ReadUserLog reader(log.c_str(), true);
    int bad = 0, whole = 0, last_cluster = -1;
    for (;;) {
        ULogEvent* raw = nullptr;
        const int outcome = reader.readEvent(raw);
        std::unique_ptr<ULogEvent> event(raw);
        if (outcome == ULOG_RD_ERROR) {
            ++bad;
            continue;
        }
        if (outcome != ULOG_OK) break;
        ++whole;
        last_cluster = event->cluster;
        if (auto* held = dynamic_cast<JobHeldEvent*>(event.get())) {
            EXPECT_EQ(held->getReason(), body) << "a torn event read as whole";
            EXPECT_GE(event->cluster, 100);
        }
    }
    RecordProperty("torn_events", bad);
    EXPECT_LE(bad, kKills);
    EXPECT_GT(whole, kKills);
    EXPECT_EQ(last_cluster, 7);
}

}  // namespace
}  // namespace write_user_log_test
