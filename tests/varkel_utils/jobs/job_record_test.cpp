// Job-record helpers: the default record of a raw submission against its
// attribute list, signal lookups, the job's event-log path and the merges.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "lodax/parser.h"
#include "lodax/value.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/record/compat_lodax.h"
#include "platform/clock_seam.h"
#include "varkel_utils/jobs/job_record.h"
#include "varkel_utils/strings/mystring.h"
#include "varkel_utils/tables/version_stamp.h"

namespace {

// A fixed time makes the stamped attributes, QDate and EnteredCurrentStatus, comparable to a
// constant.
int64_t fake_now() { return 1800000000LL; }

// The type prefix keeps values apart that a bare number would blur: zero comes out as "int:0",
// "real:0.000000" or, for a false flag, "bool:false". Whatever matches none of the tested kinds
// becomes "other".
std::string text_of(const lodax::Value& v) {
    std::string s;
    long long i = 0;
    double r = 0;
    bool b = false;
    if (v.IsUndefinedValue()) return "undefined";
    if (v.IsBooleanValue(b)) return b ? "bool:true" : "bool:false";
    if (v.IsIntegerValue(i)) return "int:" + std::to_string(i);
    if (v.IsRealValue(r)) return "real:" + std::to_string(r);
    if (v.IsStringValue(s)) return "str:" + s;
    return "other";
}

// The lookup comes first so that an absent attribute reads "missing" while one that is present but
// has no value reads "undefined"; the tests for null arguments rely on the difference.
std::string eval(const compat_lodax::Lodax& ad, const char* name) {
    lodax::Value v;
    if (!ad.Lookup(name)) return "missing";
    ad.EvalAttribute(name, v);
    return text_of(v);
}

// The clock services and the parameter table are shared by the whole process, so the fixture
// resets both around each test; otherwise an EVENT_LOG set in one test would change the log path
// seen by another.
class JobRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Starting from the system services and replacing just the time function keeps the
        // remaining entries usable.
        ClockSeam seam = system_clock_services();
        seam.now = fake_now;
        set_clock_services(seam);
        param_table_clear();
    }
    void TearDown() override {
        reset_clock_services();
        param_table_clear();
    }
};

TEST_F(JobRecordTest, DefaultRecordHoldsExactlyTheListedAttributes) {
    std::unique_ptr<compat_lodax::Lodax> ad(make_default_job_record("alice", 5, "job.exe"));
    const std::string now = "int:1800000000";
    struct Row {
        const char* name;
        std::string value;
    };
    // The word "expr" is a marker, not an expected value: those two rows are skipped in the value
    // loop and checked as expressions further down, yet they still count towards the size.
    std::vector<Row> rows = {
        {"MyType", "str:Job"},
        {"TargetType", "str:Machine"},
        {"Owner", "str:alice"},
        {"JobUniverse", "int:5"},
        {"Cmd", "str:job.exe"},
        {"QDate", now},
        {"CompletionDate", "int:0"},
        {"RemoteWallClockTime", "real:0.000000"},
        {"LocalUserCpu", "real:0.000000"},
        {"LocalSysCpu", "real:0.000000"},
        {"RemoteUserCpu", "real:0.000000"},
        {"RemoteSysCpu", "real:0.000000"},
        {"CoreSize", "int:-1"},
        {"ExitStatus", "int:0"},
        {"ExitBySignal", "bool:false"},
        {"NumCkpts", "int:0"},
        {"NumJobStarts", "int:0"},
        {"NumJobCompletions", "int:0"},
        {"NumRestarts", "int:0"},
        {"NumSystemHolds", "int:0"},
        {"CommittedTime", "int:0"},
        {"CumulativeSlotTime", "int:0"},
        {"CommittedSlotTime", "int:0"},
        {"TotalSuspensions", "int:0"},
        {"LastSuspensionTime", "int:0"},
        {"CumulativeSuspensionTime", "int:0"},
        {"CommittedSuspensionTime", "int:0"},
        {"RootDir", "str:/"},
        {"MinHosts", "int:1"},
        {"MaxHosts", "int:1"},
        {"CurrentHosts", "int:0"},
        {"WantRemoteSyscalls", "bool:false"},
        {"WantCheckpoint", "bool:false"},
        {"WantRemoteIO", "bool:true"},
        {"JobStatus", "int:1"},
        {"EnteredCurrentStatus", now},
        {"JobPrio", "int:0"},
        {"NiceUser", "bool:false"},
        {"JobNotification", "int:0"},
        {"ImageSize", "int:100"},
        {"Iwd", "str:/tmp"},
        {"In", "str:NUL"},
        {"Out", "str:NUL"},
        {"Err", "str:NUL"},
        {"BufferSize", "int:524288"},
        {"BufferBlockSize", "int:32768"},
        {"ShouldTransferFiles", "str:YES"},
        {"WhenToTransferOutput", "str:ON_EXIT"},
        {"Requirements", "bool:true"},
        {"PeriodicHold", "bool:false"},
        {"PeriodicRemove", "bool:false"},
        {"PeriodicRelease", "bool:false"},
        {"OnExitHold", "bool:false"},
        {"OnExitRemove", "bool:true"},
        {"Args", "str:"},
        {"LeaveJobInQueue", "bool:false"},
        {"RequestMemory", "expr"},
        {"RequestDisk", "expr"},
        {"DiskUsage", "int:1"},
        {"RequestCpus", "int:1"},
        {"StreamOut", "bool:false"},
        {"StreamErr", "bool:false"},
        {"VarkelVersion", std::string("str:") + kVarkelVersionMarker},
        {"VarkelPlatform", std::string("str:") + kVarkelPlatformMarker},
    };
    for (const Row& row : rows) {
        if (row.value != "expr") {
            EXPECT_EQ(eval(*ad, row.name), row.value) << row.name;
        }
    }
    // Together with the row checks this catches extra attributes, so a new default attribute fails
    // here until it gets its own row.
    EXPECT_EQ(ad->size(), rows.size());

    // The two requests are expressions over the job's own usage attributes.
    struct Expr {
        const char* name;
        const char* text;
    } exprs[] = {
        {"RequestMemory", "ifthenelse(MemoryUsage isnt undefined,MemoryUsage,( ImageSize + 1023 ) / 1024)"},
        {"RequestDisk", "DiskUsage"},
    };
    for (const Expr& e : exprs) {
        lodax::LodaxParser parser;
        std::unique_ptr<lodax::ExprTree> expected(parser.ParseExpressionText(e.text, true));
        ASSERT_NE(expected, nullptr);
        lodax::ExprTree* stored = ad->Lookup(e.name);
        ASSERT_NE(stored, nullptr) << e.name;
        // Evaluating would not be enough: DiskUsage is 1, so a stored literal 1 would give the
        // same answer as the expression but would not follow later usage updates. Likewise the
        // memory request starts at (100 + 1023) / 1024 = 1 by integer division.
        EXPECT_NE(stored->NodeKind(), lodax::ExprTree::LITERAL_NODE) << e.name;
        // Comparing trees rather than text makes the spacing of the expected expression
        // irrelevant.
        EXPECT_TRUE(stored->StructurallyEqual(expected.get())) << e.name;
    }
}

TEST_F(JobRecordTest, DefaultRecordWithoutOwnerOrCommand) {
    // A null owner or command still creates the attribute, with an undefined value; the helper
    // would say "missing" if it were left out.
    std::unique_ptr<compat_lodax::Lodax> ad(make_default_job_record(nullptr, 1, nullptr));
    EXPECT_EQ(eval(*ad, "Owner"), "undefined");
    EXPECT_EQ(eval(*ad, "Cmd"), "undefined");
    EXPECT_EQ(eval(*ad, "Args"), "str:");
}

TEST_F(JobRecordTest, SignalLookups) {
    compat_lodax::Lodax ad;
    // Each attribute holds a different kind of value: the integer is returned as is, true becomes
    // 1, and a string or the real 1.5 gives -1, the same answer as for an absent attribute or a
    // null record.
    ad.InsertLiteral("KillSig", 15LL);
    ad.AssignValue("HoldKillSig", "SIGTERM");
    ad.InsertLiteral("RemoveKillSig", true);
    ad.InsertLiteral("CheckpointSig", 1.5);
    EXPECT_EQ(kill_signal_from_record(&ad), 15);
    EXPECT_EQ(hold_kill_signal_from_record(&ad), -1);  // names do not convert here
    EXPECT_EQ(remove_kill_signal_from_record(&ad), 1);
    EXPECT_EQ(checkpoint_signal_from_record(&ad), -1);
    EXPECT_EQ(job_signal_from_record(&ad, "Missing"), -1);
    EXPECT_EQ(kill_signal_from_record(nullptr), -1);
}

TEST_F(JobRecordTest, UserLogPath) {
    compat_lodax::Lodax ad;
    ad.AssignValue("UserLog", "job.log");
    ad.AssignValue("Iwd", "C:\\jobs");
    MyString path("untouched");
    EXPECT_TRUE(user_log_path_from_record(&ad, path, "UserLog"));
    // The directory and the relative name are joined with a forward slash even when the directory
    // itself uses backslashes.
    EXPECT_STREQ(path.c_str(), "C:\\jobs/job.log");

    // A name starting with a drive letter is already absolute, so the job's directory is not put
    // in front of it.
    ad.AssignValue("UserLog", "D:\\logs\\a.log");
    EXPECT_TRUE(user_log_path_from_record(&ad, path, "UserLog"));
    EXPECT_STREQ(path.c_str(), "D:\\logs\\a.log");

    compat_lodax::Lodax no_iwd;
    no_iwd.AssignValue("UserLog", "rel.log");
    EXPECT_TRUE(user_log_path_from_record(&no_iwd, path, "UserLog"));
    EXPECT_STREQ(path.c_str(), "rel.log");

    path = "untouched";
    // With no log attribute and no event log configured the call fails and must leave the caller's
    // path alone.
    EXPECT_FALSE(user_log_path_from_record(&ad, path, "NoSuchLog"));
    EXPECT_STREQ(path.c_str(), "untouched");
    EXPECT_FALSE(user_log_path_from_record(nullptr, path, "UserLog"));

    // Once an event log is configured, a job without its own log succeeds with the null device as
    // its path, and so does a null record. A true result therefore does not prove that the job
    // named a log.
    param_table_set("EVENT_LOG", "/var/log/events");
    EXPECT_TRUE(user_log_path_from_record(&ad, path, "NoSuchLog"));
    EXPECT_STREQ(path.c_str(), "/dev/null");
    EXPECT_TRUE(user_log_path_from_record(nullptr, path, "UserLog"));
    EXPECT_STREQ(path.c_str(), "/dev/null");
}

TEST_F(JobRecordTest, MergeKeepsOrReplacesAndTracksChanges) {
    compat_lodax::Lodax source;
    source.InsertLiteral("A", 1LL);
    source.InsertLiteral("B", 2LL);
    source.AssignExprText("C", "A + B");
    lodax::LodaxParser parser;
    std::unique_ptr<lodax::ExprTree> sum(parser.ParseExpressionText("A + B", true));

    compat_lodax::Lodax keep;
    keep.InsertLiteral("A", 100LL);
    // The first flag decides conflicts: false keeps the target's A at 100 and just fills in B and
    // C. The later calls that pass true overwrite.
    merge_ad_attributes(&keep, &source, false, false, false);
    EXPECT_EQ(eval(keep, "A"), "int:100");
    EXPECT_EQ(eval(keep, "B"), "int:2");
    ASSERT_NE(keep.Lookup("C"), nullptr);
    // C arrives as the expression A + B, not as a computed number, so it is evaluated against the
    // target's own values.
    EXPECT_TRUE(keep.Lookup("C")->StructurallyEqual(sum.get()));
    EXPECT_NE(keep.Lookup("C"), source.Lookup("C"));  // a copy

    compat_lodax::Lodax changed;
    changed.InsertLiteral("A", 1LL);
    changed.InsertLiteral("B", 5LL);
    changed.ClearAllDirtyMarks();
    // Tracking is off beforehand, so the marks checked below show that the merge switches it on
    // for its own writes; the last check shows that it switches it off again.
    changed.DisableDirtyTracking();
    merge_changed_attributes(&changed, &source);
    EXPECT_EQ(eval(changed, "B"), "int:2");
    EXPECT_FALSE(changed.AttributeIsDirty("A"));  // identical: skipped
    EXPECT_TRUE(changed.AttributeIsDirty("B"));
    EXPECT_TRUE(changed.AttributeIsDirty("C"));
    EXPECT_FALSE(changed.DirtyTrackingOn());  // restored

    // The source's own value wins over the chained parent's it overrides.
    compat_lodax::Lodax parent;
    parent.InsertLiteral("A", 999LL);
    parent.InsertLiteral("P", 7LL);
    // Attributes of the parent are merged too, which is how P reaches a target that has no parent
    // of its own, while the parent's A of 999 stays hidden behind the source's 1.
    source.ChainToParent(&parent);
    compat_lodax::Lodax chained;
    merge_ad_attributes(&chained, &source, true, false, false);
    EXPECT_EQ(eval(chained, "A"), "int:1");
    EXPECT_EQ(eval(chained, "P"), "int:7");
    // The parent is declared after the source and so is destroyed first; detaching leaves the
    // source with no link to it.
    source.DetachChain();

    // A null target or source makes the merge do nothing; these calls just have to return.
    merge_ad_attributes(nullptr, &source, true, true, true);
    merge_ad_attributes(&chained, nullptr, true, true, true);
}

// Every attribute line of a record in its own order, each with its dirty
// mark.
std::vector<std::string> lines_of(const compat_lodax::Lodax& ad) {
    // Putting name, value, order and dirty mark into one list lets a single comparison cover all
    // four. A marked attribute reads like "X = 1 *".
    std::vector<std::string> lines;
    for (const auto& entry : ad) {
        char* line = formatAttribute(&ad, entry.first.c_str());
        lines.push_back(std::string(line ? line : "(no line)") + (ad.AttributeIsDirty(entry.first) ? " *" : ""));
        // The formatted line is a C allocation owned by the caller, and free accepts the null that
        // stands for no line.
        free(line);
    }
    return lines;
}

// A fatal assertion needs a function returning void, and it leaves just this helper: the calling
// test carries on with the lines inserted so far.
void insert_lines(compat_lodax::Lodax& ad, const std::vector<const char*>& lines) {
    for (const char* line : lines) ASSERT_TRUE(ad.InsertAttrText(line)) << line;
}

// The copy into a request record gives what the overwriting merge gives,
// whatever the names' case, the values' kind or the chained parent.
TEST_F(JobRecordTest, CopyAttributesMatchesOverwritingMerge) {
    struct Case {
        const char* what;
        std::vector<const char*> source;
        std::vector<const char*> parent;  // the source's chained parent; none when empty
        std::vector<const char*> target;
        bool target_tracks_dirt;
    } cases[] = {
        {"empty source", {}, {}, {"X = 1"}, true},
        {"into an empty target", {"A = 1", "B = \"text\"", "C = A + B"}, {}, {}, false},
        {"names differing in case", {"Foo = 1", "bar = 2"}, {}, {"FOO = 5", "Bar = 6", "Keep = 3"}, true},
        {"nested values",
         {"R = [ x = 1; y = { 1, 2, [ z = \"q\" ] } ]", "L = { 1, undefined, error }", "S = R.y[2].z"},
         {},
         {"R = 0"},
         false},
        {"undefined and error", {"U = undefined", "E = error", "Ref = Missing", "Div = 1 / 0"}, {}, {"U = 7"}, true},
        {"chained parent, overridden in another case",
         {"A = 1", "Shared = \"own\""},
         {"shared = \"parent\"", "P = 7", "Q = A * 2"},
         {"p = 0"},
         true},
        {"parent only", {}, {"P = 1", "Z = undefined"}, {}, false},
    };
    for (const Case& c : cases) {
        compat_lodax::Lodax source, parent, merged, copied;
        insert_lines(source, c.source);
        insert_lines(parent, c.parent);
        if (!c.parent.empty()) source.ChainToParent(&parent);
        // Both targets get the same preparation, so a difference afterwards can come just from the
        // two ways of copying.
        for (compat_lodax::Lodax* target : {&merged, &copied}) {
            insert_lines(*target, c.target);
            // Inserting the starting lines may itself leave marks; clearing them means that the
            // marks compared later belong to the copy.
            target->ClearAllDirtyMarks();
            if (c.target_tracks_dirt) {
                target->EnableDirtyTracking();
            } else {
                target->DisableDirtyTracking();
            }
        }
        // The overwriting merge serves as the reference, so the table needs no expected results of
        // its own. A change in the merge's behaviour must be matched in the copy.
        merge_ad_attributes(&merged, &source, true, false, false);
        copy_ad_attributes(&copied, &source);
        EXPECT_EQ(lines_of(copied), lines_of(merged)) << c.what;
        EXPECT_EQ(copied.DirtyTrackingOn(), c.target_tracks_dirt) << c.what;
        for (const auto& entry : source) {
            // Equal text is not enough: each tree in the target must be a separate object, since
            // the two records have separate lifetimes.
            EXPECT_NE(copied.Lookup(entry.first), entry.second) << c.what << ": " << entry.first << " not copied";
        }
    }
    copy_ad_attributes(nullptr, nullptr);
}

// The copy walks the source itself: a scan the caller has under way goes
// on where it was.
TEST_F(JobRecordTest, CopyAttributesLeavesTheSourceScanAlone) {
    compat_lodax::Lodax source, target;
    insert_lines(source, {"First = 1", "Second = 2", "Third = 3"});
    // The scan position is kept in the record, so a copy built on the restart and next calls would
    // move it, and the second read below would no longer give "Second".
    source.RestartAttributeScan();
    const char* name = nullptr;
    lodax::ExprTree* expr = nullptr;
    ASSERT_TRUE(source.NextAttribute(name, expr));
    EXPECT_STREQ(name, "First");
    copy_ad_attributes(&target, &source);
    ASSERT_TRUE(source.NextAttribute(name, expr));
    EXPECT_STREQ(name, "Second");
    EXPECT_EQ(lines_of(target).size(), 3u);
}

// "Identical" is the printed line: values that compare equal but print
// differently are copied, and values that print alike are not, even where
// they never compare equal.
TEST_F(JobRecordTest, MergeChangedComparesPrintedLines) {
    struct Case {
        const char* name;
        double target_value;
        double source_value;
        bool copied;
    } cases[] = {
        {"Zero", 0.0, -0.0, true},                          // equal numbers, lines "0.0" and "-0.0"
        {"NotANumber", std::nan(""), std::nan(""), false},  // never equal, same line
        {"Same", 2.5, 2.5, false},
        {"Other", 2.5, 3.5, true},
    };
    for (const Case& c : cases) {
        compat_lodax::Lodax source, target;
        source.InsertLiteral(c.name, c.source_value);
        target.InsertLiteral(c.name, c.target_value);
        // Without this the mark left by inserting the starting value could be mistaken for a copy
        // made by the merge.
        target.ClearAllDirtyMarks();
        merge_changed_attributes(&target, &source);
        // The dirty mark is the evidence of copying, since a skipped attribute and a copied one
        // print the same line in the end.
        EXPECT_EQ(target.AttributeIsDirty(c.name), c.copied) << c.name;
        char* target_line = formatAttribute(&target, c.name);
        char* source_line = formatAttribute(&source, c.name);
        ASSERT_NE(target_line, nullptr);
        ASSERT_NE(source_line, nullptr);
        EXPECT_STREQ(target_line, source_line) << c.name;  // either way the target now prints the source's line
        free(target_line);
        free(source_line);
    }
}

TEST_F(JobRecordTest, MergeListedCopiesNamedAttributesIgnoringCase) {
    compat_lodax::Lodax source;
    source.InsertLiteral("Alpha", 1LL);
    source.InsertLiteral("Beta", 2LL);
    source.InsertLiteral("Gamma", 3LL);
    compat_lodax::Lodax target;
    target.InsertLiteral("Beta", 20LL);
    target.ClearAllDirtyMarks();
    // The set ignores case, so "alpha" and "BETA" find Alpha and Beta. Neither record has "delta",
    // so it is passed over and the count is 2, not 3.
    AttrNameSet names = {"alpha", "BETA", "delta"};
    EXPECT_EQ(merge_listed_attributes(&target, &source, names, true), 2);
    EXPECT_EQ(eval(target, "alpha"), "int:1");
    EXPECT_EQ(eval(target, "Beta"), "int:2");
    // Gamma is in the source but not in the set, so it must not come across.
    EXPECT_EQ(eval(target, "Gamma"), "missing");
    EXPECT_TRUE(target.AttributeIsDirty("Beta"));
    // A null record on either side copies nothing and reports 0.
    EXPECT_EQ(merge_listed_attributes(nullptr, &source, names, true), 0);
    EXPECT_EQ(merge_listed_attributes(&target, nullptr, names, true), 0);

    EXPECT_TRUE(compat_lodax::AssignIntByName(&target, "N", 4));
    EXPECT_TRUE(compat_lodax::AssignBoolByName(&target, "F", true));
    EXPECT_EQ(eval(target, "N"), "int:4");
    EXPECT_EQ(eval(target, "F"), "bool:true");
}

}  // namespace
