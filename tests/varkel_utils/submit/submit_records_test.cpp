// Job record building: the base record, chaining and folding of the jobs
// of a cluster, the live numbers while a job is built, forced attributes
// from the configuration, the cluster record, and golden records of a
// small description.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

#include "lodax/lodax.h"
#include "platform/clock_seam.h"
#include "platform/os_version_info.h"
#include "platform/test_dir.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/dprintf_setup.h"
#include "varkel_utils/record/record_print.h"
#include "varkel_utils/record/record_utils.h"
#include "varkel_utils/submit/submit_fixture.h"
#include "varkel_utils/submit/submit_golden.h"
#include "varkel_utils/submit/submit_utils.h"
#include "varkel_utils/tables/version_stamp.h"

namespace submit_test {
namespace {

using SubmitRecordsTest = SubmitFixture;

// The names a record holds itself, in its order ignoring case.
std::string own_names(const lodax::Lodax& record) {
    // The walk sees the record's own entries and not those of a chained parent, which is how the
    // folding tests tell a job's own attribute from one that shows through. A space follows every
    // name, the last included, so expected lists end in a space, as in "JobStatus ProcId ".
    std::string names;
    AttrNameSet sorted;
    for (const auto& entry : record) sorted.insert(entry.first);
    for (const std::string& name : sorted) names += name + " ";
    return names;
}

// Lookup also answers from a chained parent, so for a job this is the value in force, wherever it
// is held. String values keep their quotes. An attribute that is missing reads "(absent)", while
// one that holds the undefined literal reads "undefined"; the Owner checks depend on that
// difference.
std::string text_of(const lodax::Lodax& record, const char* name) {
    const lodax::ExprTree* expr = record.Lookup(name);
    if (expr == nullptr) return "(absent)";
    std::string out;
    return expr_to_text(expr, out);
}

// The row is the process number and the step is 0, for a job that is neither interactive nor
// remote and has no file check. A null result means that the build failed. Callers read what they
// need from the record before they build the next job.
compat_lodax::Lodax* build(SubmitHash& hash, int cluster, int proc) {
    return hash.buildJobRecord(JobIdPair{cluster, proc}, proc, 0, false, false, nullptr, nullptr);
}

TEST_F(SubmitRecordsTest, BaseRecordHoldsTheFixedAttributes) {
    ASSERT_EQ(hash_.buildBaseRecord(1700000000, "alice"), 0);
    compat_lodax::Lodax& base = hash_.baseRecord();
    EXPECT_EQ(text_of(base, "MyType"), "\"Job\"");
    EXPECT_EQ(text_of(base, "TargetType"), "\"Machine\"");
    EXPECT_EQ(text_of(base, "QDate"), "1700000000");
    EXPECT_EQ(text_of(base, "CompletionDate"), "0");
    EXPECT_EQ(text_of(base, "Owner"), "\"alice\"");
    // The text keeps the type of the value: a real zero prints as 0.0, an integer zero as 0.
    EXPECT_EQ(text_of(base, "RemoteSysCpu"), "0.0");
    EXPECT_EQ(text_of(base, "CommittedSuspensionTime"), "0");
    EXPECT_EQ(text_of(base, "ExitBySignal"), "false");
    EXPECT_EQ(text_of(base, "VarkelVersion"), std::string("\"") + kVarkelVersionMarker + "\"");
    EXPECT_EQ(text_of(base, "VarkelPlatform"), std::string("\"") + kVarkelPlatformMarker + "\"");
    EXPECT_EQ(text_of(base, "NTDomain"), "(absent)");
    EXPECT_EQ(text_of(base, "WindowsMajorVersion"), "(absent)");
    // No job has been folded yet, so the base record belongs to no cluster. Building the first job
    // of a cluster sets this number.
    EXPECT_EQ(hash_.baseRecordCluster(), 0);
}

TEST_F(SubmitRecordsTest, SubmitTimeZeroIsNowAndNoOwnerIsUndefined) {
    // Starting from the system services leaves the rest of the clock as it was; just the current
    // time is replaced.
    ClockSeam fixed = system_clock_services();
    fixed.now = [] { return static_cast<int64_t>(1234567); };
    set_clock_services(fixed);
    // This is an EXPECT because a failing ASSERT would return at once, skip the reset below and
    // leave the fixed clock in place for later tests.
    EXPECT_EQ(hash_.buildBaseRecord(0, nullptr), 0);
    reset_clock_services();
    EXPECT_EQ(text_of(hash_.baseRecord(), "QDate"), "1234567");
    EXPECT_EQ(hash_.submitTime, 1234567);
    EXPECT_EQ(text_of(hash_.baseRecord(), "Owner"), "undefined");
}

TEST_F(SubmitRecordsTest, RemoteSubmitLeavesOwnerUndefined) {
    ASSERT_EQ(parse("initialdir = /\nexecutable = /bin/true\n"), 0);
    // This first base record is made before the engine has seen a remote job. The build below
    // passes the remote flag, and the base record made after it shows the effect: Owner is
    // undefined although the same name is given, while ownerName still keeps it.
    ASSERT_EQ(hash_.buildBaseRecord(1, "alice"), 0);
    ASSERT_NE(hash_.buildJobRecord(JobIdPair{1, 0}, 0, 0, false, true, nullptr, nullptr), nullptr);
    ASSERT_EQ(hash_.buildBaseRecord(1, "alice"), 0);
    EXPECT_EQ(text_of(hash_.baseRecord(), "Owner"), "undefined");
    EXPECT_EQ(hash_.ownerName, "alice");
}

TEST_F(SubmitRecordsTest, WindowsVersionIsPublishedOnlyWhenAskedAndKnown) {
    param_table_set("SUBMIT_PUBLISH_WINDOWS_OSVERSIONINFO", "true");
    // The setting alone publishes nothing: no version facts have been supplied at this point.
    ASSERT_EQ(hash_.buildBaseRecord(1, "alice"), 0);
    EXPECT_EQ(text_of(hash_.baseRecord(), "WindowsMajorVersion"), "(absent)");

    platform::OsVersionProvider provider;
    provider.basic = [](platform::OsVersionInfo& info) {
        info.major = 6;
        info.minor = 1;
        info.build = 7601;
        return true;
    };
    // With basic facts alone the build number is published, but the product type, which this
    // provider does not fill in, stays absent instead of appearing as 0.
    platform::set_os_version_facts(provider);
    ASSERT_EQ(hash_.buildBaseRecord(1, "alice"), 0);
    EXPECT_EQ(text_of(hash_.baseRecord(), "WindowsBuildNumber"), "7601");
    EXPECT_EQ(text_of(hash_.baseRecord(), "WindowsProductType"), "(absent)");

    // Both callbacks are now set and disagree on the major version, 6 against 10. The record must
    // show 10, so the extended answer wins.
    provider.extended = [](platform::OsVersionInfo& info) {
        info.major = 10;
        info.service_pack_minor = 2;
        info.product_type = 3;
        return true;
    };
    platform::set_os_version_facts(provider);
    ASSERT_EQ(hash_.buildBaseRecord(1, "alice"), 0);
    EXPECT_EQ(text_of(hash_.baseRecord(), "WindowsMajorVersion"), "10");
    EXPECT_EQ(text_of(hash_.baseRecord(), "WindowsServicePackMinorVersion"), "2");
    EXPECT_EQ(text_of(hash_.baseRecord(), "WindowsProductType"), "3");
    platform::reset_os_version_facts();
}

TEST_F(SubmitRecordsTest, ConfiguredSubmitAttrs) {
    // Names may be separated by commas or spaces. A leading + or MY. marks a name as forced: it is
    // kept without its prefix in submitAttrNames and stays out of the base record. Plain names,
    // such as Quoted, go into the base record with their configured value.
    param_table_set("SUBMIT_ATTRS", "+Forced, MY.Marked Quoted");
    param_table_set("SUBMIT_EXPRS", "Broken,Unset");
    param_table_set("SYSTEM_SUBMIT_ATTRS", "Quoted");
    // The value is parsed as an expression, so a string needs its own quotes. Broken, set below
    // without them, is two bare words, which do not parse, and it gets the warning checked further
    // down.
    param_table_set("Quoted", "\"site\"");
    param_table_set("Broken", "hello world");
    param_table_set("Forced", "42");
    ASSERT_EQ(parse("initialdir = /\nexecutable = /bin/true\n"), 0);
    // A configured log without outputs writes to standard error.
    set_debug_flags("", 0);
    mark_debug_log_configured();
    testing::internal::CaptureStderr();
    ASSERT_EQ(hash_.buildBaseRecord(1, "alice"), 0);
    const std::string logged = testing::internal::GetCapturedStderr();
    reset_debug_log();
    EXPECT_NE(logged.find("could not insert SUBMIT_ATTR Broken. did you forget to quote a string value?"),
              std::string::npos)
        << logged;
    // A listed name with no configured value is passed over silently, unlike one whose value does
    // not parse.
    EXPECT_EQ(logged.find("SUBMIT_ATTR Unset"), std::string::npos);
    const compat_lodax::Lodax& base = hash_.baseRecord();
    EXPECT_EQ(text_of(base, "Quoted"), "\"site\"");
    for (const char* absent : {"Broken", "Unset", "Forced", "+Forced", "Marked"}) {
        EXPECT_EQ(text_of(base, absent), "(absent)") << absent;
    }
    EXPECT_EQ(hash_.submitAttrNames.count("Forced"), 1u);
    EXPECT_EQ(hash_.submitAttrNames.count("Marked"), 1u);
    EXPECT_EQ(hash_.submitAttrNames.size(), 2u);

    // The last step writes a forced name that has a configured value.
    compat_lodax::Lodax* job = build(hash_, 1, 0);
    ASSERT_NE(job, nullptr) << errors();
    EXPECT_EQ(text_of(*job, "Forced"), "42");
    // Marked is forced as well, but nothing configures a value for it, so the last step has
    // nothing to write.
    EXPECT_EQ(text_of(*job, "Marked"), "(absent)");
}

// A script may change directory between two submissions of one engine, or
// between the jobs of one: each job's Iwd is the directory when it began.
TEST_F(SubmitRecordsTest, EachJobTakesTheDirectoryItWasBuiltIn) {
    const CwdRestore restore;
    // The working directory belongs to the whole process, so the test goes no further unless there
    // is a saved one to return to.
    ASSERT_FALSE(restore.saved.empty());
    TestDir first, second;
    ASSERT_EQ(parse("executable = /bin/true\n"), 0);
    struct Step {
        const std::string* dir;
        bool new_submission;
        int proc;
    } steps[] = {
        {&first.path(), true, 0}, {&second.path(), false, 1}, {&first.path(), true, 0}, {&second.path(), true, 0}};
    for (const Step& step : steps) {
        ASSERT_EQ(chdir(step.dir->c_str()), 0);
        // The second step changes directory without a new base record, so the job itself must read
        // the directory again. The third returns to the first directory as process 0 of the same
        // cluster number, where a directory left over from the second step would show.
        if (step.new_submission) {
            ASSERT_EQ(hash_.buildBaseRecord(100, "alice"), 0);
        }
        compat_lodax::Lodax* job = build(hash_, 7, step.proc);
        ASSERT_NE(job, nullptr) << errors();
        EXPECT_EQ(text_of(*job, "Iwd"), "\"" + *step.dir + "\"") << "proc " << step.proc;
    }
}

// A relative initial directory is found again from the directory each job
// is built in; a job whose directory lacks it fails naming the keyword, as
// the first job would.
TEST_F(SubmitRecordsTest, RelativeInitialDirectoryOfEachJob) {
    const CwdRestore restore;
    ASSERT_FALSE(restore.saved.empty());
    TestDir with_sub, without_sub;
    ASSERT_EQ(::mkdir((with_sub.path() + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(parse("executable = /bin/true\ninitialdir = sub\n"), 0);
    ASSERT_EQ(chdir(with_sub.path().c_str()), 0);
    ASSERT_EQ(hash_.buildBaseRecord(100, "alice"), 0);
    compat_lodax::Lodax* first = build(hash_, 7, 0);
    ASSERT_NE(first, nullptr) << errors();
    EXPECT_EQ(text_of(*first, "Iwd"), "\"" + with_sub.path() + "/sub\"");
    compat_lodax::Lodax* second = build(hash_, 7, 1);
    ASSERT_NE(second, nullptr) << errors();
    EXPECT_EQ(text_of(*second, "Iwd"), "\"" + with_sub.path() + "/sub\"");
    EXPECT_EQ(hash_.failedKeyword(), "");

    // The description still says "sub"; nothing but the working directory has changed. An engine
    // that reused the Iwd of the two earlier jobs would build this one instead of failing.
    ASSERT_EQ(chdir(without_sub.path().c_str()), 0);
    EXPECT_EQ(build(hash_, 7, 2), nullptr);
    EXPECT_NE(errors().find("No such directory: " + without_sub.path() + "/sub"), std::string::npos) << errors();
    EXPECT_EQ(hash_.failedKeyword(), "initialdir");
}

// A directory whose path is longer than the usual path buffer is read
// whole; the check that the job can read it then refuses it, as the
// system refuses a path that long, naming it whole.
TEST_F(SubmitRecordsTest, DirectoryLongerThanAPathBuffer) {
    const CwdRestore restore;
    ASSERT_FALSE(restore.saved.empty());
    TestDir root;
    ASSERT_EQ(chdir(root.path().c_str()), 0);
    const std::string level(200, 'd');
    std::string expected = root.path();
    int depth = 0;
    // Each level adds 201 characters, a slash and 200 letters, so about 25 levels pass 5000.
    // Directories are made and entered by their short relative name, because the full path soon
    // exceeds what a single system call accepts.
    for (; expected.size() <= 5000; ++depth) {
        ASSERT_EQ(::mkdir(level.c_str(), 0700), 0);
        ASSERT_EQ(chdir(level.c_str()), 0);
        expected += "/" + level;
    }
    ASSERT_EQ(parse("executable = /bin/true\n"), 0);
    ASSERT_EQ(hash_.buildBaseRecord(100, "alice"), 0);
    EXPECT_EQ(build(hash_, 7, 0), nullptr);
    // The newline right after the path proves that the message was not cut short. A failure prints
    // the size of the errors, as their text would run to thousands of characters.
    EXPECT_NE(errors().find("No such directory: " + expected + "\n"), std::string::npos) << errors().size();
    // Taken down a level at a time: the whole path is too long for one call.
    for (; depth > 0; --depth) {
        ASSERT_EQ(chdir(".."), 0);
        ASSERT_EQ(::rmdir(level.c_str()), 0);
    }
}

TEST_F(SubmitRecordsTest, JobsOfOneClusterFoldIntoTheBaseRecord) {
    ASSERT_EQ(parse("initialdir = /\nexecutable = /bin/true\n+JobStatus = 1\n+Color = \"red\"\n+Slot = $(Process)\n"),
              0);
    ASSERT_EQ(hash_.buildBaseRecord(100, "alice"), 0);

    compat_lodax::Lodax* proc0 = build(hash_, 7, 0);
    ASSERT_NE(proc0, nullptr) << errors();
    const compat_lodax::Lodax& base = hash_.baseRecord();
    // Building process 0 folds it: what it wrote moves into the base record, apart from ProcId and
    // JobStatus. Slot therefore reads 0 in the base, and process 1, whose Slot is 1, has to hold
    // its own.
    EXPECT_EQ(hash_.baseRecordCluster(), 7);
    EXPECT_EQ(own_names(*proc0), "JobStatus ProcId ");
    EXPECT_EQ(proc0->ChainedParent(), &base);
    EXPECT_EQ(text_of(base, "ClusterId"), "7");
    EXPECT_EQ(text_of(base, "ProcId"), "(absent)");
    EXPECT_EQ(text_of(base, "Color"), "\"red\"");
    EXPECT_EQ(text_of(base, "Iwd"), "\"/\"");
    EXPECT_EQ(text_of(base, "Slot"), "0");

    compat_lodax::Lodax* proc1 = build(hash_, 7, 1);
    ASSERT_NE(proc1, nullptr) << errors();
    EXPECT_EQ(proc1->ChainedParent(), &base);
    // Equal values (Iwd, Color, JobStatus) show through from the base;
    // only what differs is the job's own, and JobStatus is copied in.
    EXPECT_EQ(own_names(*proc1), "JobStatus ProcId Slot ");
    EXPECT_EQ(text_of(*proc1, "ProcId"), "1");
    EXPECT_EQ(text_of(*proc1, "Slot"), "1");
    EXPECT_EQ(text_of(*proc1, "Color"), "\"red\"");

    // A second cluster on the same base record starts from a copy and
    // folds again.
    compat_lodax::Lodax* next = build(hash_, 8, 0);
    ASSERT_NE(next, nullptr) << errors();
    EXPECT_EQ(hash_.baseRecordCluster(), 8);
    // The reference taken before the first fold still reads the current base record, now with the
    // id of the second cluster.
    EXPECT_EQ(text_of(base, "ClusterId"), "8");
    EXPECT_EQ(own_names(*next), "JobStatus ProcId ");
}

// Forced attributes given between two jobs of one cluster reach the jobs
// built after them.
TEST_F(SubmitRecordsTest, ForcedAttributesGivenBetweenJobs) {
    ASSERT_EQ(parse("initialdir = /\nexecutable = /bin/true\n+Color = \"red\"\n"), 0);
    ASSERT_EQ(hash_.buildBaseRecord(100, "alice"), 0);
    const struct {
        const char* key;  // null: nothing given before the job
        const char* value;
        const char* color;
        const char* size;
        const char* shape;
    } procs[] = {
        {nullptr, nullptr, "\"red\"", "(absent)", "(absent)"},  {"+Size", "3", "\"red\"", "3", "(absent)"},
        {nullptr, nullptr, "\"red\"", "3", "(absent)"},         {"MY.Shape", "\"round\"", "\"red\"", "3", "\"round\""},
        {"MY.Color", "\"blue\"", "\"blue\"", "3", "\"round\""},
    };
    for (int proc = 0; proc < static_cast<int>(sizeof procs / sizeof procs[0]); ++proc) {
        SCOPED_TRACE("proc " + std::to_string(proc));
        // A value given here stays on the engine: Size is set before process 1 and process 2,
        // which is given nothing, still has it. The last row forces Color over the "red" that the
        // description wrote and process 0 folded into the base.
        if (procs[proc].key != nullptr) hash_.setParam(procs[proc].key, procs[proc].value);
        compat_lodax::Lodax* job = build(hash_, 7, proc);
        ASSERT_NE(job, nullptr) << errors();
        EXPECT_EQ(text_of(*job, "Color"), procs[proc].color);
        EXPECT_EQ(text_of(*job, "Size"), procs[proc].size);
        EXPECT_EQ(text_of(*job, "Shape"), procs[proc].shape);
    }
}

TEST_F(SubmitRecordsTest, LiveNumbersWhileAJobIsBuilt) {
    ASSERT_EQ(
        parse(
            "initialdir = /\nexecutable = /bin/true\n+Numbers = \"$(Cluster).$(Process) $(Row) $(Step) [$(Node)]\"\n"),
        0);
    ASSERT_EQ(hash_.buildBaseRecord(100, "alice"), 0);
    // The numbers 12, 0, 3 and 5 all differ, so an exchanged cluster, process, row or step would
    // show in the text. Node has no value here and expands to nothing between the brackets.
    compat_lodax::Lodax* job = hash_.buildJobRecord(JobIdPair{12, 0}, 3, 5, false, false, nullptr, nullptr);
    ASSERT_NE(job, nullptr) << errors();
    EXPECT_EQ(text_of(*job, "Numbers"), "\"12.0 3 5 []\"");
}

TEST_F(SubmitRecordsTest, FailedStepDiscardsTheJobAndStopsLaterBuilds) {
    ASSERT_EQ(parse("initialdir = /no/such/dir/here\n"), 0);
    ASSERT_EQ(hash_.buildBaseRecord(100, "alice"), 0);
    EXPECT_EQ(build(hash_, 1, 0), nullptr);
    EXPECT_EQ(hash_.procRecord(), nullptr);
    EXPECT_NE(errors().find("No such directory: /no/such/dir/here"), std::string::npos) << errors();
    EXPECT_EQ(build(hash_, 1, 1), nullptr);
}

TEST_F(SubmitRecordsTest, ClusterRecordIsTheParentAndNeverFolded) {
    // The caller's record takes the place of buildBaseRecord, which this test does not call: the
    // owner, submit time and initial directory are read from it. Its ProcId of -1 marks it as no
    // job's own record.
    compat_lodax::Lodax cluster;
    cluster.AssignValue("Owner", "bob");
    cluster.AssignValue("ClusterId", 30LL);
    cluster.AssignValue("ProcId", -1LL);
    cluster.AssignValue("QDate", 555LL);
    cluster.AssignValue("Iwd", "/");
    cluster.AssignValue("Color", "blue");
    ASSERT_EQ(parse("executable = /bin/true\n+Color = \"blue\"\n"), 0);
    ASSERT_EQ(hash_.setClusterRecord(&cluster), 0);
    EXPECT_EQ(hash_.ownerName, "bob");
    EXPECT_EQ(hash_.submitTime, 555);
    EXPECT_EQ(hash_.JobIwd, "/");
    EXPECT_TRUE(hash_.JobIwdInitialized);
    EXPECT_EQ(value("FACTORY.Iwd"), "/");
    EXPECT_EQ(hash_.lookupContext().use_mask, 0);

    compat_lodax::Lodax* job = build(hash_, 30, 2);
    ASSERT_NE(job, nullptr) << errors();
    EXPECT_EQ(job->ChainedParent(), &cluster);
    // The description writes the same Color as the cluster record holds, so the job drops its copy
    // and shows the parent's.
    EXPECT_EQ(own_names(*job).find("Color "), std::string::npos);
    // Once the cluster record holds what the steps write, a job keeps only
    // its id and its own JobStatus.
    std::vector<std::string> written;
    for (const auto& entry : *job) {
        // ProcId is left out so that the cluster record keeps its -1 and the rebuilt job still has
        // an id of its own.
        if (entry.first != "ProcId") written.push_back(entry.first);
    }
    for (const std::string& name : written) cluster.CopyAttributeFrom(name.c_str(), job);
    job = build(hash_, 30, 2);
    ASSERT_NE(job, nullptr) << errors();
    EXPECT_EQ(own_names(*job), "JobStatus ProcId ");
    // The job has a valid ProcId of 2, so the refusal comes from the cluster record being set. The
    // base record's cluster number stays 0.
    EXPECT_FALSE(hash_.foldJobIntoBase(30, job));
    EXPECT_EQ(hash_.baseRecordCluster(), 0);

    // The engine points at the caller's record, as the parent check above shows, and that record
    // is local to this test. Passing null detaches it before it is destroyed.
    EXPECT_EQ(hash_.setClusterRecord(nullptr), 0);
    EXPECT_EQ(hash_.clusterRecord(), nullptr);
}

TEST_F(SubmitRecordsTest, FoldRefusesARecordWithoutProcId) {
    compat_lodax::Lodax record;
    EXPECT_FALSE(hash_.foldJobIntoBase(1, nullptr));
    EXPECT_FALSE(hash_.foldJobIntoBase(1, &record));
    // A negative ProcId is refused like a missing one.
    record.AssignValue("ProcId", -1LL);
    EXPECT_FALSE(hash_.foldJobIntoBase(1, &record));
}

TEST(SubmitRecordHelpers, UniversesThatTransferFiles) {
    for (int universe = 0; universe <= 14; ++universe) {
        const bool expected = universe == 5 || universe == 8 || universe == 10 || universe == 11 || universe == 13;
        EXPECT_EQ(universe_transfers_files(universe), expected) << universe;
    }
    EXPECT_EQ(SubmitHash::kKeywordStepCount, 67);
    // These indexes tie the test to the order of the table, so adding or moving a step means
    // updating them together with the count. applySubmitAttrs has to come last for a forced
    // attribute to override what an earlier step wrote.
    EXPECT_EQ(SubmitHash::kKeywordSteps[0].step, &SubmitHash::applyInitialDir);
    EXPECT_EQ(SubmitHash::kKeywordSteps[66].step, &SubmitHash::applySubmitAttrs);
    EXPECT_EQ(SubmitHash::kKeywordSteps[65].step, &SubmitHash::expandTransferInput);
}

// ---------------------------------------------------------------- golden records

TEST_F(SubmitRecordsTest, GoldenRecordsOfASmallDescription) {
    // The executable is not there, so its size (0) is the same everywhere;
    // the platform names are the description's own.
    ASSERT_EQ(parse("initialdir = /tmp\n"
                    "ARCH = X86_64\n"
                    "OPSYS = WINDOWS\n"
                    "executable = /nonexistent/echo\n"
                    "arguments = hello $(Process)\n"
                    "environment = \"GREETING='hi there' N=$(Process)\"\n"
                    "output = out.$(Process).txt\n"
                    "log = job.log\n"
                    "notification = error\n"
                    "batch_name = 'demo'\n"
                    "+JobStatus = 1\n"
                    "+Project = \"demo\"\n"
                    "My.Index = $(Process) * 10\n"),
              0);
    // A fixed submit time and owner keep QDate and Owner the same on every run, as the comparison
    // with stored text requires.
    ASSERT_EQ(hash_.buildBaseRecord(1700000000, "alice"), 0);
    compat_lodax::Lodax* proc0 = build(hash_, 1, 0);
    ASSERT_NE(proc0, nullptr) << errors();
    // The text of process 0 is taken before process 1 is built, so that the comparison does not
    // depend on its record outliving the next build.
    const std::string proc0_text = golden_text(*proc0);
    compat_lodax::Lodax* proc1 = build(hash_, 1, 1);
    ASSERT_NE(proc1, nullptr) << errors();
    // The base is printed after both jobs, so it includes what process 0 folded into it. The file
    // for process 1 then holds what differs, such as the values made from $(Process).
    check_golden("base.txt", golden_text(hash_.baseRecord()));
    check_golden("proc0.txt", proc0_text);
    check_golden("proc1.txt", golden_text(*proc1));
}

}  // namespace
}  // namespace submit_test
