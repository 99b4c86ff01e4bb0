// Golden files of every event class: the text form and the record form
// (printed as XML) are compared byte for byte with golden/, and each file
// is read back and written again to the same bytes where the format keeps
// everything it writes.  Set VARKEL_UPDATE_GOLDEN to rewrite the files.
#include <gtest/gtest.h>

#include <stdio_ext.h>

#include <dirent.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "event_fixtures.h"
#include "lodax/lodax.h"
#include "lodax/xml_reader.h"
#include "varkel_utils/eventlog/lifecycle_events.h"
#include "varkel_utils/eventlog/internal/node_grid_events.h"
#include "varkel_utils/eventlog/internal/status_factory_events.h"
#include "varkel_utils/eventlog/termination_events.h"
#include "varkel_utils/eventlog/varkel_event.h"
#include "varkel_utils/record/compat_lodax.h"
#include "varkel_utils/record/record_print.h"

namespace event_golden_test {

using namespace eventlog_test;

namespace {

// Holds one table of sample events and compares their text and XML forms with files on disk. Each
// entry builds a fresh event, mostly through job_event, whose fixed ids and time keep the output
// the same from run to run. The two main tests write the event, compare it through check_golden,
// then read the golden file back and, where the entry allows it, write it again. The remaining
// tests read texts from the same folder: some with known irregularities, then all of them through
// small stream buffers. A new entry therefore needs both its .txt and its .xml file, and its text
// joins the buffer test by itself.
template <typename Event>
std::unique_ptr<Event> job_event() {
    std::unique_ptr<Event> event(new Event());
    event->cluster = 12;
    event->proc = 0;
    event->subproc = 0;
    event->eventTime = kWhen;
    return event;
}

// Sets only the two seconds counts; the other fields keep what ResourceUsage gives them.
ResourceUsage usage(int32_t user, int32_t system) {
    ResourceUsage u;
    u.userSeconds = user;
    u.systemSeconds = system;
    return u;
}

// The four usages and four byte counts all differ, so two lines swapped by a writer or a reader
// would change the golden form.
void fill_terminated(TerminatedEvent& e) {
    // 90061 seconds is one day, one hour, one minute and one second, so no part of the split is
    // zero.
    e.runRemoteUsage = usage(86400 + 3600 + 60 + 1, 12);
    e.runLocalUsage = usage(3, 1);
    // 172859 seconds is two days and 59 seconds, which leaves hours and minutes at zero, and 3599
    // is one second short of an hour.
    e.totalRemoteUsage = usage(2 * 86400 + 59, 3599);
    e.totalLocalUsage = usage(7, 2);
    e.sentBytes = 1024;
    e.receivedBytes = 2048;
    e.totalSentBytes = 4096;
    e.totalReceivedBytes = 8192;
}

void set_resources(compat_lodax::Lodax& r, const std::vector<const char*>& lines) {
    // The helper returns void because ASSERT_TRUE needs that; a line that doesn't parse is printed
    // with the failure.
    for (const char* line : lines) ASSERT_TRUE(r.InsertAttrText(line)) << line;
}

struct GoldenCase {
    // Used as the stem of both golden files, so it must be unique: two entries sharing a name
    // would overwrite each other's files on an update.
    const char* name;
    // A function and not a finished event, so that each test gets an event of its own that no
    // earlier test has touched.
    std::function<std::unique_ptr<ULogEvent>()> make;
    // A false flag drops only the comparison after rewriting. The golden file is still compared
    // and read, and the number and time must still match.
    bool text_reads_back;    // the text is read back to the same bytes
    bool record_reads_back;  // the XML likewise
};

const std::vector<GoldenCase>& golden_cases() {
    // Built on the first call and shared by both tests afterwards.
    static const std::vector<GoldenCase> cases = {
        {"submit_notes",
         [] {
             auto e = job_event<SubmitEvent>();
             e->setSubmitHost("<127.0.0.1:40001?name=submit-a>");
             e->setLogNotes("DAG node alpha");
             e->setUserNotes("weekly reprocessing");
             // The move hands the event to a pointer of the base type that the table's function
             // type returns; a unique_ptr can't be copied.
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"submit_host_only",
         [] {
             // Without either kind of notes, the reader must cope with the optional lines being
             // absent.
             auto e = job_event<SubmitEvent>();
             e->setSubmitHost("<127.0.0.1:40001>");
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"execute",
         [] {
             auto e = job_event<ExecuteEvent>();
             e->setExecuteHost("<127.0.0.1:40002?slot=1>");
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"executable_error_0",
         [] {
             auto e = job_event<ExecutableErrorEvent>();
             // Zero is a value set on purpose here, unlike the unset case below, which keeps the
             // class's default.
             e->errorType = 0;
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"executable_error_1",
         [] {
             auto e = job_event<ExecutableErrorEvent>();
             e->errorType = 1;
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"executable_error_unset", [] { return std::unique_ptr<ULogEvent>(job_event<ExecutableErrorEvent>()); }, true,
         true},
        {"image_size",
         [] {
             // All four sizes are set here, while the next entry sets one and leaves three at
             // their defaults, so both the full and the short form are covered.
             auto e = job_event<JobImageSizeEvent>();
             e->size = 123456;
             e->memoryUsage = 12;
             e->residentSetSize = 10240;
             e->proportionalSetSize = 9000;
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"image_size_only",
         [] {
             auto e = job_event<JobImageSizeEvent>();
             e->size = 75;
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"shadow_exception",
         [] {
             auto e = job_event<ShadowExceptionEvent>();
             e->setMessage("failed to send file(s) to the execute machine");
             e->sentBytes = 300;
             // A zero count beside a nonzero one: it must be written and read back like any other.
             e->receivedBytes = 0;
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"generic",
         [] {
             auto e = job_event<GenericEvent>();
             e->setInfo("Global event log opened");
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"aborted",
         [] {
             auto e = job_event<JobAbortedEvent>();
             e->setReason("removed by the queue owner");
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"suspended",
         [] {
             auto e = job_event<JobSuspendedEvent>();
             e->numberOfPids = 3;
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"unsuspended", [] { return std::unique_ptr<ULogEvent>(job_event<JobUnsuspendedEvent>()); }, true, true},
        {"held",
         [] {
             auto e = job_event<JobHeldEvent>();
             e->setReason("held by the owner");
             e->setReasonCode(1);
             e->setReasonSubCode(0);
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"held_without_reason",
         [] {
             auto e = job_event<JobHeldEvent>();
             // Codes without a reason text must survive both forms, so a reader can't depend on
             // the reason being there.
             e->setReasonCode(26);
             e->setReasonSubCode(4);
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"released",
         [] {
             auto e = job_event<JobReleasedEvent>();
             e->setReason("released by the owner");
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"checkpointed",
         [] {
             auto e = job_event<CheckpointedEvent>();
             e->runRemoteUsage = usage(90061, 5);
             e->runLocalUsage = usage(2, 1);
             e->sentBytes = 65536;
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"evicted_checkpointed",
         [] {
             auto e = job_event<JobEvictedEvent>();
             // The first of three evictions: with a checkpoint, requeued after a normal exit, and
             // requeued after a signal that left a core file.
             e->checkpointed = true;
             e->runRemoteUsage = usage(600, 30);
             e->sentBytes = 10;
             e->receivedBytes = 20;
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"evicted_requeued_normal",
         [] {
             auto e = job_event<JobEvictedEvent>();
             e->terminatedAndRequeued = true;
             e->terminatedNormally = true;
             e->returnValue = 3;
             e->setReason("exit code 3 puts it back in the queue");
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"evicted_requeued_core",
         [] {
             auto e = job_event<JobEvictedEvent>();
             e->terminatedAndRequeued = true;
             // terminatedNormally is left alone here, so the signal number and the core file
             // describe the end in place of a return value.
             e->signalNumber = 11;
             e->setCoreFile("/scratch/dir_4242/core.4242");
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"terminated_normal_0",
         [] {
             // ReadingOtherWritersTexts also expects this entry's text as the rewritten form of
             // another file, so a change here affects that test as well.
             auto e = job_event<JobTerminatedEvent>();
             e->terminatedNormally = true;
             e->returnValue = 0;
             fill_terminated(*e);
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"terminated_abnormal_no_core",
         [] {
             auto e = job_event<JobTerminatedEvent>();
             // A signal without a core file; the next entry has the core file but leaves usages
             // and byte counts at their defaults.
             e->signalNumber = 9;
             fill_terminated(*e);
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"terminated_abnormal_core",
         [] {
             auto e = job_event<JobTerminatedEvent>();
             e->signalNumber = 6;
             e->setCoreFile("/scratch/dir_17/core.17");
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"terminated_resources",
         [] {
             auto e = job_event<JobTerminatedEvent>();
             e->terminatedNormally = true;
             e->returnValue = 0;
             // Each resource has a requested, a provided and a used figure, here 100, 128 and 50
             // for memory, and the processor usage is a fraction.
             set_resources(e->resourceRecord(), {"RequestCpus = 1", "Cpus = 1", "CpusUsage = 0.25",
                                                 "RequestMemory = 100", "Memory = 128", "MemoryUsage = 50"});
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"terminated_resources_wide",
         [] {
             auto e = job_event<JobTerminatedEvent>();
             e->terminatedNormally = true;
             e->returnValue = 1;
             set_resources(e->resourceRecord(),
                           {"RequestDisk = 2048", "Disk = 4096", "DiskUsage = 1500", "RequestTape = 1", "Tape = 1",
                            "AssignedTape = \"tp-0\"", "RequestCpus = 2", "Cpus = 2", "CpusUsage = 1.5"});
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        // The lone line is written but, having no tag, is neither read back
        // from the text nor taken from the record.
        {"terminated_assigned_only",
         [] {
             // This golden text is read once more in ReadingOtherWritersTexts, where the reader
             // stops before the closing line.
             auto e = job_event<JobTerminatedEvent>();
             e->terminatedNormally = true;
             e->returnValue = 0;
             set_resources(e->resourceRecord(), {"Assigned = \"slot1\""});
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         false, false},
        {"node_terminated",
         [] {
             auto e = job_event<NodeTerminatedEvent>();
             e->node = 4;
             e->terminatedNormally = true;
             e->returnValue = 0;
             // The same figures as in the job's own termination, so the two golden files can be
             // compared side by side.
             fill_terminated(*e);
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"node_execute",
         [] {
             auto e = job_event<NodeExecuteEvent>();
             e->node = 3;
             e->setExecuteHost("<127.0.0.1:40002?slot=2>");
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"post_script_normal",
         [] {
             auto e = job_event<PostScriptTerminatedEvent>();
             e->terminatedNormally = true;
             e->returnValue = 0;
             e->setDagNodeName("alpha");
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        // Signal -1 is written in the text but leaves the record.
        {"post_script_abnormal_unset",
         [] { return std::unique_ptr<ULogEvent>(job_event<PostScriptTerminatedEvent>()); }, true, true},
        {"post_script_signal",
         [] {
             auto e = job_event<PostScriptTerminatedEvent>();
             // Leaves terminatedNormally at its default; together with the two entries above, this
             // covers a normal end, no signal set and a real signal.
             e->terminatedBySignal = 9;
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"globus_submit",
         [] {
             auto e = job_event<GlobusSubmitEvent>();
             e->setRmContact("gate.example:2119/jobmanager");
             e->setJmContact("https://gate.example:40003/1234/");
             // The entry below leaves this flag and both contacts unset, so the defaults have a
             // golden file too.
             e->restartableJM = true;
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"globus_submit_unknown", [] { return std::unique_ptr<ULogEvent>(job_event<GlobusSubmitEvent>()); }, true,
         true},
        {"globus_submit_failed",
         [] {
             auto e = job_event<GlobusSubmitFailedEvent>();
             e->setReason("the gatekeeper refused the proxy");
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"globus_resource_up",
         [] {
             auto e = job_event<GlobusResourceUpEvent>();
             e->setRmContact("gate.example");
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"globus_resource_down", [] { return std::unique_ptr<ULogEvent>(job_event<GlobusResourceDownEvent>()); }, true,
         true},
        {"grid_resource_up",
         [] {
             auto e = job_event<GridResourceUpEvent>();
             e->setGridResource("batch gate.example");
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"grid_resource_down",
         [] {
             auto e = job_event<GridResourceDownEvent>();
             e->setGridResource("batch gate.example");
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"grid_submit",
         [] {
             auto e = job_event<GridSubmitEvent>();
             e->setGridResource("batch gate.example");
             e->setGridJobId("batch gate.example 4242");
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        // The error text's final line feed is not read back.
        {"remote_error",
         [] {
             auto e = job_event<RemoteErrorEvent>();
             e->setDaemonName("daemon1");
             e->setExecuteHost("host1");
             // The line feed inside the message makes the body run over two lines, which the
             // reader must join into one message again.
             e->setErrorMsg("a\nb");
             e->setHoldReasonCode(13);
             e->setHoldReasonSubCode(2);
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        // Without daemon and host the text reads back with the host "on ".
        {"remote_error_warning_empty",
         [] {
             auto e = job_event<RemoteErrorEvent>();
             e->setCriticalError(false);
             e->setErrorMsg("disk is filling up");
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         false, true},
        {"job_disconnected",
         [] {
             auto e = job_event<JobDisconnectedEvent>();
             e->setDisconnectReason("Socket between submit and execute hosts closed unexpectedly");
             e->setMalvekName("slot1@exec.example");
             e->setMalvekAddr("<127.0.0.1:40004>");
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"job_disconnected_no_reconnect",
         [] {
             auto e = job_event<JobDisconnectedEvent>();
             e->setDisconnectReason("Socket between submit and execute hosts closed unexpectedly");
             e->setMalvekName("slot1@exec.example");
             e->setMalvekAddr("<127.0.0.1:40004>");
             // The only difference from the entry above, so the two golden files show just what
             // this reason changes.
             e->setNoReconnectReason("the lease has run out");
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"job_reconnected",
         [] {
             auto e = job_event<JobReconnectedEvent>();
             e->setMalvekName("slot1@exec.example");
             e->setMalvekAddr("<127.0.0.1:40004>");
             e->setStarterAddr("<127.0.0.1:40005>");
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"job_reconnect_failed",
         [] {
             // No address is set for this event, unlike the disconnect and reconnect entries.
             auto e = job_event<JobReconnectFailedEvent>();
             e->setReason("the job lease expired");
             e->setMalvekName("slot1@exec.example");
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        // The ad's lines come back reversed: its writer prints the newest
        // attribute first.
        {"job_ad_information",
         [] {
             auto e = job_event<JobAdInformationEvent>();
             // Differs from the event's own cluster, 12, so the golden files show which of the two
             // values lands where.
             e->AssignValue("Cluster", 99);
             e->AssignValue("Owner", "alice");
             // The suffix makes this a 64-bit value; with the int, string, real and boolean around
             // it, five kinds of value are covered.
             e->AssignValue("ImageSize", 2048LL);
             e->AssignValue("CoreShare", 0.5);
             e->AssignValue("Idle", true);
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         false, true},
        {"status_unknown", [] { return std::unique_ptr<ULogEvent>(job_event<JobStatusUnknownEvent>()); }, true, true},
        {"status_known", [] { return std::unique_ptr<ULogEvent>(job_event<JobStatusKnownEvent>()); }, true, true},
        // Read as FutureEvents, whose records carry the body as attributes.
        {"stage_in", [] { return std::unique_ptr<ULogEvent>(job_event<JobStageInEvent>()); }, true, false},
        {"stage_out", [] { return std::unique_ptr<ULogEvent>(job_event<JobStageOutEvent>()); }, true, false},
        {"attribute_changing",
         [] {
             auto e = job_event<AttributeUpdate>();
             e->setName("JobPrio");
             // The old value is what sets this entry apart from the next one, which has only a
             // name and a new value.
             e->setOldValue("0");
             e->setValue("5");
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"attribute_setting",
         [] {
             auto e = job_event<AttributeUpdate>();
             e->setName("JobStatus");
             e->setValue("2");
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"pre_skip",
         [] {
             auto e = job_event<PreSkipEvent>();
             e->setSkipEventLogNotes("DAG Node: beta");
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"factory_submit",
         [] {
             auto e = job_event<FactorySubmitEvent>();
             e->setSubmitHost("<127.0.0.1:40001>");
             e->setLogNotes("DAG node gamma");
             e->setUserNotes("nightly sweep");
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"factory_remove_complete",
         [] {
             auto e = job_event<FactoryRemoveEvent>();
             e->nextProcId = 10;
             e->nextRow = 5;
             e->completion = 1;
             e->setNotes("removed by the queue owner");
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"factory_remove_error",
         [] {
             auto e = job_event<FactoryRemoveEvent>();
             e->nextProcId = 3;
             e->nextRow = 3;
             // A negative completion for the error case, against 1 for the complete case above and
             // 2 for the paused one below.
             e->completion = -7;
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"factory_remove_paused",
         [] {
             auto e = job_event<FactoryRemoveEvent>();
             // The proc and row counters are not set, so their defaults reach both golden files.
             e->completion = 2;
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"factory_paused",
         [] {
             auto e = job_event<FactoryPausedEvent>();
             e->setReason("held by the owner");
             // Reason, pause code and hold code are all present here, so each has its own line to
             // be read back from.
             e->pauseCode = 1;
             e->holdCode = 3;
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        // Without a reason line the hold code's line is read as the reason.
        {"factory_paused_hold_only",
         [] {
             auto e = job_event<FactoryPausedEvent>();
             e->holdCode = 7;
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         false, true},
        {"factory_resumed",
         [] {
             auto e = job_event<FactoryResumedEvent>();
             e->setReason("released by the owner");
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
        {"future_event",
         [] {
             // FutureEvent is given its number here, so job_event, which calls a constructor
             // without arguments, is not used and the common fields are set by hand to the same
             // values.
             std::unique_ptr<FutureEvent> e(new FutureEvent(40));
             e->cluster = 12;
             e->proc = 0;
             e->subproc = 0;
             e->eventTime = kWhen;
             e->setHead("An event of a later version");
             e->setPayload("\tCount = 3\n\tLabel = \"late\"\n");
             return std::unique_ptr<ULogEvent>(std::move(e));
         },
         true, true},
    };
    return cases;
}

// The record is made with UTC time, which keeps the XML independent of the pinned zone. An event
// that gives no record fails the expectation and yields an empty text.
std::string xml_of(ULogEvent& event) {
    std::unique_ptr<compat_lodax::Lodax> record(event.toLodax(true));
    EXPECT_NE(record, nullptr);
    std::string out;
    if (record) formatAdAsXml(out, *record);
    return out;
}

void check_golden(const std::string& name, const std::string& written) {
    // Writing comes before comparing, so an updating run compares the file with what was just put
    // in it and fails only when the file can't be written or read.
    if (updating_golden()) write_golden(name, written);
    EXPECT_EQ(written, read_golden(name)) << name;
}

TEST(EventGolden, TextFormsAreTheGoldenFilesAndReadBack) {
    // A zone five hours from UTC exposes a time written as local by mistake: it would read
    // 00:06:07 instead of 05:06:07.
    ZoneScope pinned(kZoneEastern);
    for (const GoldenCase& c : golden_cases()) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ULogEvent> event = c.make();
        const std::string name = std::string(c.name) + ".txt";
        check_golden(name, event_text(*event, kOptions));

        // Reads the bytes on disk and not the text just made, so the committed file itself is
        // shown to be readable.
        ReadResult r = read_event_text(read_golden(name));
        ASSERT_NE(r.event, nullptr);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.event->eventNumber, event->eventNumber);
        EXPECT_EQ(r.event->eventTime, kWhen);
        if (c.text_reads_back) {
            EXPECT_EQ(event_text(*r.event, kOptions), read_golden(name));
        }
    }
}

TEST(EventGolden, RecordFormsAreTheGoldenFilesAndReadBack) {
    ZoneScope pinned(kZoneEastern);
    for (const GoldenCase& c : golden_cases()) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ULogEvent> event = c.make();
        const std::string name = std::string(c.name) + ".xml";
        check_golden(name, xml_of(*event));

        lodax::LodaxXMLReader reader;
        // The caller owns the parsed record; a null here means the golden XML could not be parsed.
        std::unique_ptr<lodax::Lodax> parsed(reader.ReadRecord(read_golden(name)));
        ASSERT_NE(parsed, nullptr);
        // The reader returns the base library's record, while the factory is given the
        // compat_lodax kind, so the contents are taken over into one.
        compat_lodax::Lodax record(*parsed);
        std::unique_ptr<ULogEvent> back(createEventFromLodax(&record));
        ASSERT_NE(back, nullptr);
        // Checked for every entry, including the stage events that come back as FutureEvents: the
        // class changes but the number must not.
        EXPECT_EQ(back->eventNumber, event->eventNumber);
        EXPECT_EQ(back->eventTime, kWhen);
        if (c.record_reads_back) {
            EXPECT_EQ(xml_of(*back), read_golden(name));
        }
    }
}

// Texts other writers may put in a log, read from golden/ as they are.
TEST(EventGolden, ReadingOtherWritersTexts) {
    struct Case {
        const char* file;
        int result;
        // Independent of the result: 1 with false here means that the event was read but its
        // closing line was not consumed.
        bool gotEndLine;
        const char* rewritten;  // golden file the event is written back as, or null
    } cases[] = {
        // Byte lines of a node in a job's event are passed over.
        {"read_terminated_node_bytes.txt", 1, true, "terminated_normal_0.txt"},
        {"read_terminated_bad_core.txt", 0, false, nullptr},
        // Only the four usage lines: the byte counters keep their defaults.
        {"read_terminated_usage_only.txt", 1, true, nullptr},
        // A line that is neither a byte line nor a table ends the optional
        // part; the reader stops before the closing line.
        {"read_terminated_stray_line.txt", 1, false, nullptr},
        {"terminated_assigned_only.txt", 1, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ReadResult r = read_event_text(read_golden(c.file));
        ASSERT_NE(r.event, nullptr);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.gotEndLine, c.gotEndLine);
        if (c.rewritten) {
            EXPECT_EQ(event_text(*r.event, kOptions), read_golden(c.rewritten));
        }
    }

    // The table above can't show single fields, so this file is read again to look at what was
    // filled in and what was left alone.
    ReadResult usage_only = read_event_text(read_golden("read_terminated_usage_only.txt"));
    auto* terminated = dynamic_cast<JobTerminatedEvent*>(usage_only.event.get());
    ASSERT_NE(terminated, nullptr);
    // One day and 1:01:01 in seconds, the same figure fill_terminated uses.
    EXPECT_EQ(terminated->runRemoteUsage.userSeconds, 90061);
    EXPECT_EQ(terminated->totalLocalUsage.systemSeconds, 2);
    EXPECT_EQ(terminated->sentBytes, 0.0f);
    // Without a resource table in the text no resource record is made, not even an empty one.
    EXPECT_EQ(terminated->getResources(), nullptr);
}

// Every golden text, and the same text with CRLF line ends or two events
// in a row, read through stream buffers of every small size: lines then
// lie across the buffer's edge, and the characters a scan puts back come
// from the edge of a refill.  The event, what the reader answers and the
// bytes it leaves for the next event are those of a stream with the usual
// buffer, whether the stream takes its lock or its caller does.
std::vector<std::string> golden_texts() {
    std::vector<std::string> names;
    DIR* dir = opendir(golden_path("").c_str());
    EXPECT_NE(dir, nullptr);
    if (dir == nullptr) return names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // The length test comes first because size() - 4 is unsigned: for "." it would wrap to a
        // huge position and compare would throw. The order readdir gives doesn't matter, as each
        // text is judged alone.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0) names.push_back(name);
    }
    closedir(dir);
    return names;
}

// What one read leaves behind, in a form two runs can be compared by. The -1 remains only when no
// stream could be opened.
struct BufferedRead {
    int result = -1;
    bool gotEndLine = false;
    std::string record;
    std::string rest;
};

BufferedRead read_through_buffer(const std::string& text, size_t buffer_size, bool caller_locks) {
    BufferedRead out;
    // Declared before the file so that it is destroyed after it: closing the stream may still use
    // the buffer. Size 0 means the library's own buffer, and the single byte then goes unused.
    std::vector<char> buffer(buffer_size == 0 ? 1 : buffer_size);  // outlives the stream
    FilePtr file(tmpfile());
    EXPECT_NE(file, nullptr);
    if (!file) return out;
    // Has to come before any other operation on the stream, so it stands ahead of the write.
    if (buffer_size > 0) setvbuf(file.get(), buffer.data(), _IOFBF, buffer_size);
    // The stdio calls then skip their own locking, which is fine here because just one thread uses
    // the stream.
    if (caller_locks) __fsetlocking(file.get(), FSETLOCKING_BYCALLER);
    fwrite(text.data(), 1, text.size(), file.get());
    // Besides going back to the start, this flushes the written bytes and lets the stream change
    // from writing to reading.
    rewind(file.get());
    ReadResult r = read_event(file.get());
    out.result = r.result;
    out.gotEndLine = r.gotEndLine;
    // After a failed read the fields may be half filled, so such runs are compared by result, end
    // flag and remaining bytes only.
    if (r.event && r.result == 1) out.record = xml_of(*r.event);
    // Must follow the read of the event, since it empties the stream.
    out.rest = rest_of(file.get());
    return out;
}

TEST(EventGolden, EveryTextReadsAlikeThroughAnyStreamBuffer) {
    ZoneScope pinned(kZoneEastern);
    const std::vector<std::string> names = golden_texts();
    // Guards against a wrong folder or a short listing, with which the loop below would pass
    // having checked little or nothing.
    ASSERT_GT(names.size(), 40u);
    for (const std::string& name : names) {
        const std::string text = read_golden(name);
        for (const std::string& form : {text, crlf(text), text + text}) {
            // The label is worked out from the length: the CRLF form grows by one byte for each
            // line feed, so it reaches double length only if the text is nothing but line feeds.
            SCOPED_TRACE(name + (form.size() == text.size()       ? ""
                                 : form.size() == 2 * text.size() ? " twice"
                                                                  : " CRLF"));
            // The yardstick is taken from the same form, so a CRLF text is compared with itself
            // and not with the plain one.
            const BufferedRead usual = read_through_buffer(form, 0, false);
            // The number and header take 39 characters, so the sizes up to 31 cut through the
            // first line and the larger ones through later lines. Nine sizes and two lock modes
            // make 18 reads for each form.
            for (size_t size : {1, 2, 3, 5, 8, 13, 31, 64, 100}) {
                for (bool caller_locks : {false, true}) {
                    SCOPED_TRACE(std::to_string(size) + (caller_locks ? " caller locks" : ""));
                    const BufferedRead small = read_through_buffer(form, size, caller_locks);
                    EXPECT_EQ(small.result, usual.result);
                    EXPECT_EQ(small.gotEndLine, usual.gotEndLine);
                    EXPECT_EQ(small.record, usual.record);
                    // Catches a character lost or put back twice at a buffer's edge even when the
                    // event itself came out right; in the doubled form this is where the second
                    // event must still be waiting.
                    EXPECT_EQ(small.rest, usual.rest);
                }
            }
        }
    }
}

}  // namespace
}  // namespace event_golden_test
