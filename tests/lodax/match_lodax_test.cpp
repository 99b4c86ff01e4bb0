// Matching two records: the three questions, attaching and detaching (a
// record leaves the match as it came), aliases, the requirements
// optimisation and its undoing, and a realistic job and machine pair
// matched both ways, optimised and not.
#include "lodax/match_lodax.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "builtin_eval.h"
#include "lodax/library_state.h"
#include "lodax/lodax.h"
#include "lodax/node_text.h"
#include "lodax/parser.h"
#include "lodax/value.h"
#include "match_answer.h"
#include "parse_text.h"

namespace lodax {
namespace {

using lodax_test::OldSemantics;
using lodax_test::ParseRecord;

std::string Text(const ExprTree* tree) {
    std::string out;
    AppendNodeText(out, tree);
    return out;
}

const char kJob[] =
    "[Owner = \"alice\"; ImageSize = 2048; RequestCpus = 2; Department = \"physics\";"
    " Requirements = target.Arch == \"X86_64\" && target.Memory >= my.ImageSize / 1024 &&"
    " target.Cpus >= RequestCpus && member(target.OpSys, {\"LINUX\", \"WINDOWS\"});"
    " Rank = target.Memory]";
const char kMachine[] =
    "[Arch = \"X86_64\"; OpSys = \"LINUX\"; Memory = 4096; Cpus = 8;"
    " Requirements = other.Owner != \"mallory\" && regexp(\"^phys\", other.Department);"
    " Rank = 10]";

TEST(MatchLodax, EmptyMatchAnswersFalse) {
    MatchLodax match;
    EXPECT_FALSE(match.LeftMatchesRight());
    EXPECT_FALSE(match.RightMatchesLeft());
    EXPECT_FALSE(match.BothAccept());
    EXPECT_NE(match.GetLeftRecord(), nullptr);
    EXPECT_NE(match.GetRightContext(), nullptr);
}

TEST(MatchLodax, QuestionsCombineTheTwoRequirements) {
    std::unique_ptr<Lodax> left = ParseRecord("[y = 2; Requirements = target.x == 1]");
    std::unique_ptr<Lodax> right = ParseRecord("[x = 1]");
    MatchLodax match;
    match.SetLeftRecord(left.get());
    match.SetRightRecord(right.get());
    EXPECT_TRUE(match.RightMatchesLeft());
    EXPECT_FALSE(match.LeftMatchesRight());
    EXPECT_FALSE(match.BothAccept());
    right->InsertExpr("Requirements", LodaxParser().ParseExpressionText("other.y == 2"));
    EXPECT_TRUE(match.LeftMatchesRight());
    EXPECT_TRUE(match.BothAccept());
    Value rank;
    EXPECT_TRUE(match.EvalAttribute("leftRankValue", rank));
    EXPECT_TRUE(rank.IsUndefinedValue());
    match.DetachLeftRecord();
    match.DetachRightRecord();
}

TEST(MatchLodax, RequirementsValuesCountAsTruth) {
    struct Row {
        const char* requirements;
        bool old_semantics;
        bool want;
    } rows[] = {
        {"5", false, true},        {"0", false, false},        {"1.0", false, false}, {"1.0", true, true},
        {"\"yes\"", false, false}, {"undefined", true, false}, {"true", false, true}, {"1/0", false, false},
    };
    for (const Row& row : rows) {
        OldSemantics guard(row.old_semantics);
        std::unique_ptr<Lodax> left = ParseRecord(std::string("[Requirements = ") + row.requirements + "]");
        MatchLodax match;
        match.SetLeftRecord(left.get());
        EXPECT_EQ(match.RightMatchesLeft(), row.want) << row.requirements << " " << row.old_semantics;
        match.DetachLeftRecord();
    }
}

TEST(MatchLodax, DetachLeavesRecordsAsTheyCame) {
    for (bool old : {false, true}) {
        OldSemantics guard(old);
        std::unique_ptr<Lodax> home = ParseRecord("[z = 1]");
        std::unique_ptr<Lodax> elsewhere = ParseRecord("[w = 2]");
        std::unique_ptr<Lodax> job = ParseRecord(kJob);
        std::unique_ptr<Lodax> machine = ParseRecord(kMachine);
        job->DoSetParentScope(home.get());
        job->SetAlternateScope(elsewhere.get());
        const std::string job_text = Text(job.get());
        const std::string machine_text = Text(machine.get());
        {
            MatchLodax match;
            ASSERT_TRUE(match.SetLeftRecord(job.get()));
            ASSERT_TRUE(match.SetRightRecord(machine.get()));
            EXPECT_EQ(job->ScopeRecord(), match.GetLeftContext());
            EXPECT_EQ(match.GetLeftContext()->ScopeRecord(), &match);
            EXPECT_TRUE(match.BothAccept());
            EXPECT_TRUE(match.LeftMatchesRight());
            EXPECT_TRUE(match.RightMatchesLeft());
            EXPECT_EQ(match.DetachLeftRecord(), job.get());
            EXPECT_EQ(match.DetachRightRecord(), machine.get());
            EXPECT_EQ(match.DetachLeftRecord(), nullptr);
        }
        EXPECT_EQ(job->ScopeRecord(), home.get()) << old;
        EXPECT_EQ(job->AlternateScope(), elsewhere.get()) << old;
        EXPECT_EQ(machine->ScopeRecord(), nullptr) << old;
        EXPECT_EQ(machine->AlternateScope(), nullptr) << old;
        EXPECT_EQ(Text(job.get()), job_text);
        EXPECT_EQ(Text(machine.get()), machine_text);
        Value v;
        EXPECT_TRUE(machine->EvalAttribute("Requirements", v));
        EXPECT_TRUE(v.IsUndefinedValue() || v.IsErrorValue());
    }
}

TEST(MatchLodax, ReattachingTheSameRecordKeepsIt) {
    std::unique_ptr<Lodax> job = ParseRecord(kJob);
    MatchLodax match;
    match.SetLeftRecord(job.get());
    match.SetLeftRecord(job.get());
    EXPECT_EQ(match.GetLeftRecord(), job.get());
    EXPECT_EQ(match.DetachLeftRecord(), job.get());
    EXPECT_EQ(job->ScopeRecord(), nullptr);
}

// Attaching marks a side's name dirty as inserting it into any record
// would, even though the match record skips the mark when it knows the
// name is marked already: every clearing of marks, in any spelling, and
// tracking switched off and on are followed step by step by a plain
// record that inserts and removes the same names.
TEST(MatchLodax, SideNamesAreMarkedDirtyAsAnInsertionMarks) {
    enum Step {
        kAttachLeft,
        kAttachRight,
        kDetachLeft,
        kDetachRight,
        kClearAll,
        kClearRight,
        kClearLeftOtherCase,
        kClearAbsent,
        kTrackingOff,
        kTrackingOn
    };
    const std::vector<std::vector<Step>> sequences = {
        {kAttachLeft, kAttachRight, kDetachLeft, kDetachRight, kAttachLeft, kAttachRight},
        {kAttachLeft, kAttachRight, kClearAll, kDetachLeft, kAttachLeft, kDetachRight, kAttachRight},
        {kAttachLeft, kAttachRight, kClearRight, kDetachRight, kAttachRight, kClearLeftOtherCase, kAttachLeft},
        {kAttachLeft, kClearAbsent, kAttachRight, kClearAll, kAttachLeft},
        {kTrackingOff, kAttachLeft, kAttachRight, kTrackingOn, kDetachRight, kAttachRight, kDetachLeft, kAttachLeft},
        {kAttachLeft, kAttachRight, kTrackingOff, kClearAll, kAttachLeft, kTrackingOn, kAttachRight, kDetachLeft,
         kAttachLeft},
    };
    std::unique_ptr<Lodax> job = ParseRecord(kJob);
    std::unique_ptr<Lodax> machine = ParseRecord(kMachine);
    for (size_t s = 0; s < sequences.size(); ++s) {
        // Start from no sides and no marks (the empty sides a match record
        // starts with are its own).
        MatchLodax match;
        delete match.DetachLeftRecord();
        delete match.DetachRightRecord();
        match.ClearAllDirtyMarks();
        Lodax plain;
        // The steps that are the same for both records.
        auto both = [&match, &plain](void (*step)(Lodax&)) {
            step(match);
            step(plain);
        };
        for (size_t i = 0; i < sequences[s].size(); ++i) {
            const Step step = sequences[s][i];
            switch (step) {
                case kAttachLeft:
                    match.SetLeftRecord(job.get());
                    plain.InsertExpr("LEFT", new Lodax());
                    break;
                case kAttachRight:
                    match.SetRightRecord(machine.get());
                    plain.InsertExpr("RIGHT", new Lodax());
                    break;
                case kDetachLeft:
                    EXPECT_EQ(match.DetachLeftRecord(), job.get());
                    delete plain.Remove("LEFT");
                    break;
                case kDetachRight:
                    EXPECT_EQ(match.DetachRightRecord(), machine.get());
                    delete plain.Remove("RIGHT");
                    break;
                case kClearAll: both([](Lodax& r) { r.ClearAllDirtyMarks(); }); break;
                case kClearRight: both([](Lodax& r) { r.ClearDirtyMark("RIGHT"); }); break;
                case kClearLeftOtherCase: both([](Lodax& r) { r.ClearDirtyMark("left"); }); break;
                case kClearAbsent: both([](Lodax& r) { r.ClearDirtyMark("NoSuchName"); }); break;
                case kTrackingOff: both([](Lodax& r) { r.DisableDirtyTracking(); }); break;
                case kTrackingOn: both([](Lodax& r) { r.EnableDirtyTracking(); }); break;
            }
            for (const char* name : {"LEFT", "RIGHT"}) {
                EXPECT_EQ(match.AttributeIsDirty(name), plain.AttributeIsDirty(name))
                    << "sequence " << s << " step " << i << " " << name;
            }
        }
        match.DetachLeftRecord();
        match.DetachRightRecord();
    }
    EXPECT_EQ(job->ScopeRecord(), nullptr);
    EXPECT_EQ(machine->ScopeRecord(), nullptr);
}

TEST(MatchLodax, SymmetricMatchBothWays) {
    std::unique_ptr<Lodax> job = ParseRecord(kJob);
    std::unique_ptr<Lodax> machine = ParseRecord(kMachine);
    std::unique_ptr<Lodax> small =
        ParseRecord("[Arch = \"X86_64\"; OpSys = \"LINUX\"; Memory = 1; Cpus = 8; Requirements = true]");
    MatchLodax match;
    for (int round = 0; round < 2; ++round) {
        Lodax* a = round == 0 ? job.get() : machine.get();
        Lodax* b = round == 0 ? machine.get() : job.get();
        match.SetLeftRecord(a);
        match.SetRightRecord(b);
        EXPECT_TRUE(match.BothAccept()) << round;
        Value rank;
        EXPECT_TRUE(match.EvalAttribute(round == 0 ? "leftRankValue" : "rightRankValue", rank));
        long long r = 0;
        EXPECT_TRUE(rank.IsIntegerValue(r));
        EXPECT_EQ(r, 4096);
        match.DetachLeftRecord();
        match.DetachRightRecord();
    }
    // Too little memory: the job refuses, the machine still accepts.
    match.SetLeftRecord(job.get());
    match.SetRightRecord(small.get());
    EXPECT_FALSE(match.RightMatchesLeft());
    EXPECT_TRUE(match.LeftMatchesRight());
    EXPECT_FALSE(match.BothAccept());
    match.DetachLeftRecord();
    match.DetachRightRecord();
}

TEST(MatchLodax, OneJobAgainstMachinesOfEveryShape) {
    // References remember where they last found their name; machines that
    // list their attributes in other orders and cases, lack one (found
    // further out, in the match record) or hold another name at the index
    // remembered must each get their own answer, in any sequence.
    std::unique_ptr<Lodax> job =
        ParseRecord("[Arch = \"job\"; Requirements = target.Arch == \"X86_64\" && target.Memory >= 2048]");
    struct {
        const char* machine;
        bool accepted;
    } cases[] = {
        {"[Arch = \"X86_64\"; Memory = 4096; Requirements = true]", true},
        {"[Memory = 4096; Arch = \"X86_64\"; Requirements = true]", true},
        {"[MEMORY = 1024; ARCH = \"X86_64\"; Requirements = true]", false},
        {"[Memory = 4096; Arch = \"ARM\"; Requirements = true]", false},
        // No Arch of its own: the name is searched outward, where nothing
        // defines it, so the comparison is UNDEFINED.
        {"[Memory = 4096; Requirements = true]", false},
        {"[Arch2 = \"X86_64\"; Memory = 4096; Requirements = true]", false},
        // Names and strings compare in any case.
        {"[Memory = 4096; arch = \"x86_64\"; Requirements = true]", true},
        {"[Memory = 1; arch = \"X86_64\"; Requirements = true]", false},
    };
    MatchLodax match;
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
            // The second pass walks the machines backwards.
            const auto& c = cases[pass == 0 ? i : sizeof cases / sizeof cases[0] - 1 - i];
            std::unique_ptr<Lodax> machine = ParseRecord(c.machine);
            ASSERT_TRUE(machine) << c.machine;
            match.SetLeftRecord(job.get());
            match.SetRightRecord(machine.get());
            EXPECT_EQ(match.BothAccept(), c.accepted) << c.machine;
            match.DetachLeftRecord();
            match.DetachRightRecord();
        }
    }
}

TEST(MatchLodax, Aliases) {
    std::unique_ptr<Lodax> job = ParseRecord("[x = 3; Requirements = Machine.y == Job.x]");
    std::unique_ptr<Lodax> machine = ParseRecord("[y = 3; Requirements = Job.x == 3]");
    MatchLodax match;
    match.SetLeftAlias("Job");
    match.SetRightAlias("Machine");
    match.SetLeftRecord(job.get());
    match.SetRightRecord(machine.get());
    EXPECT_TRUE(match.BothAccept());
    match.SetLeftAlias("job");  // same name: nothing changes
    EXPECT_NE(match.GetLeftContext()->LookupLocal("Job"), nullptr);
    EXPECT_TRUE(match.BothAccept());
    match.SetLeftAlias("");
    EXPECT_EQ(match.GetLeftContext()->LookupLocal("Job"), nullptr);
    EXPECT_EQ(match.GetRightContext()->LookupLocal("Job"), nullptr);
    EXPECT_FALSE(match.BothAccept());
    match.DetachLeftRecord();
    match.DetachRightRecord();
}

TEST(MatchLodax, OptimiseThenUndo) {
    for (bool old : {false, true}) {
        OldSemantics guard(old);
        std::unique_ptr<Lodax> job = ParseRecord(kJob);
        std::unique_ptr<Lodax> machine = ParseRecord(kMachine);
        ExprTree* original = job->Lookup("Requirements");
        const std::string original_text = Text(original);
        const size_t attributes = job->size();
        std::string error;
        ASSERT_TRUE(MatchLodax::OptimizeLeftForMatching(job.get(), &error)) << error;
        ExprTree* optimised = job->Lookup("Requirements");
        EXPECT_NE(optimised, original);
        EXPECT_EQ(job->Lookup("UnoptimizedRequirements"), original);
        for (const char* name : {"my", "target", "other"}) EXPECT_EQ(job->LookupLocal(name), nullptr);
        EXPECT_EQ(job->size(), attributes + 1);
        // References into the job are inlined; the other side stays explicit.
        const std::string text = Text(optimised);
        EXPECT_EQ(text.find("ImageSize"), std::string::npos) << text;
        EXPECT_NE(text.find("RIGHT"), std::string::npos) << text;

        ASSERT_TRUE(MatchLodax::OptimizeRightForMatching(machine.get(), &error)) << error;
        {
            MatchLodax match;
            match.SetLeftRecord(job.get());
            match.SetRightRecord(machine.get());
            EXPECT_TRUE(match.BothAccept()) << old;
            match.DetachLeftRecord();
            match.DetachRightRecord();
        }

        EXPECT_TRUE(MatchLodax::UnoptimizeRequirements(job.get()));
        EXPECT_EQ(job->Lookup("Requirements"), original);
        EXPECT_EQ(job->Lookup("UnoptimizedRequirements"), nullptr);
        EXPECT_EQ(job->size(), attributes);
        EXPECT_EQ(Text(original), original_text);
        EXPECT_TRUE(MatchLodax::UnoptimizeRequirements(job.get()));
        EXPECT_EQ(job->Lookup("Requirements"), original);
        EXPECT_TRUE(MatchLodax::UnoptimizeRequirements(machine.get()));
    }
}

TEST(MatchLodax, OptimiseWithAliasesLeavesNoneBehind) {
    std::unique_ptr<Lodax> job = ParseRecord("[x = 1; Requirements = Machine.y == Job.x]");
    std::string error;
    ASSERT_TRUE(MatchLodax::OptimizeLeftForMatching(job.get(), &error, "Job", "Machine"));
    EXPECT_EQ(job->LookupLocal("Job"), nullptr);
    EXPECT_EQ(job->LookupLocal("Machine"), nullptr);
    std::unique_ptr<Lodax> machine = ParseRecord("[y = 1]");
    MatchLodax match;
    match.SetLeftRecord(job.get());
    match.SetRightRecord(machine.get());
    EXPECT_TRUE(match.RightMatchesLeft());
    match.DetachLeftRecord();
    match.DetachRightRecord();
}

TEST(MatchLodax, OptimiseRefusalsAndPlainValues) {
    std::string error;
    std::unique_ptr<Lodax> constant = ParseRecord("[Requirements = 1 == 1]");
    ASSERT_TRUE(MatchLodax::OptimizeLeftForMatching(constant.get(), &error));
    EXPECT_EQ(Text(constant->Lookup("Requirements")), "true");

    std::unique_ptr<Lodax> has_target = ParseRecord("[target = 1; Requirements = target > 0]");
    const std::string before = Text(has_target.get());
    EXPECT_FALSE(MatchLodax::OptimizeLeftForMatching(has_target.get(), &error));
    EXPECT_EQ(error,
              "Optimization of matchmaking requirements failed, because ad already contains one of "
              "my, target, other, or UnoptimizedRequirements.");
    EXPECT_EQ(Text(has_target.get()), before);

    std::unique_ptr<Lodax> has_alias = ParseRecord("[Job = 1; Requirements = true]");
    EXPECT_FALSE(MatchLodax::OptimizeRightForMatching(has_alias.get(), nullptr, "Job", ""));

    std::unique_ptr<Lodax> none = ParseRecord("[x = 1]");
    EXPECT_FALSE(MatchLodax::OptimizeLeftForMatching(none.get(), &error));
    EXPECT_EQ(error, "No requirements found in ad to be optimized.");

    // Optimising twice is refused: the first left UnoptimizedRequirements.
    std::unique_ptr<Lodax> twice = ParseRecord("[Requirements = other.x > 1]");
    EXPECT_TRUE(MatchLodax::OptimizeLeftForMatching(twice.get(), &error));
    EXPECT_FALSE(MatchLodax::OptimizeLeftForMatching(twice.get(), &error));
}

// Attaching and detaching as a pool is matched takes a short path while
// the match record knows where its sides' names lie in its table.  A twin
// whose table is touched before every step (so that it looks the names up
// afresh each time) goes the general way.  Every sequence below, run on
// both with records of the same texts, leaves the two alike in all a user
// can see after every step: the printed record, its size, walk and copy,
// lookups and evaluations of the sides' names in any case, dirty marks,
// the three answers, the records' parent and alternate scopes, whether
// the change count moved and what each step returned.
enum AttachStep {
    kAttachJobLeft,
    kAttachMachineRight,
    kAttachSpareLeft,    // over the job: the match record deletes the job
    kAttachMachineLeft,  // the machine on both sides
    kAttachNullLeft,
    kDetachLeft,
    kDetachRight,
    kAliases,
    kAliasesOff,
    kClearMarks,
    kTrackingOff,
    kTrackingOn,
    kDeleteFixed,  // a fixed attribute erased: the entries after it move
    kInsertExtra,
    kForeignLeft,   // LEFT inserted by hand while no record is attached there
    kForeignRight,  // RIGHT inserted by hand, spelt "right", while none is attached there
    kRemoveRight,   // RIGHT taken out by hand behind the match record's back
    kChain,         // a chained parent that holds LEFT and RIGHT
    kUnchain,
    kFlipSemantics,  // the old semantics switched on or off between steps
    kContextsAway,   // the context records' parent scopes moved by hand
    kGrowTable,      // names enough added that the table grows
};

// The records one match record of a pair sees, alike in text for both.
struct AttachWorld {
    std::unique_ptr<Lodax> home = ParseRecord("[HomeName = 1]");
    std::unique_ptr<Lodax> parent = ParseRecord("[LEFT = 5; RIGHT = 6]");
    // Job, machine, spare; null once the match record deleted one.
    std::vector<Lodax*> records;

    AttachWorld() {
        for (const char* text : {kJob, kMachine, "[Spare = 1; Requirements = true; Rank = 2]"}) {
            records.push_back(ParseRecord(text).release());
        }
        records[0]->DoSetParentScope(home.get());
        records[0]->SetAlternateScope(home.get());
    }
    ~AttachWorld() {
        for (Lodax* record : records) delete record;
    }
    AttachWorld(const AttachWorld&) = delete;
    AttachWorld& operator=(const AttachWorld&) = delete;

    std::string Label(const ExprTree* tree, const MatchLodax& match) const {
        static const char* const kNames[] = {"job", "machine", "spare"};
        if (!tree) return "null";
        for (size_t i = 0; i < records.size(); ++i) {
            if (tree == records[i]) return kNames[i];
        }
        if (tree == &match) return "match";
        if (tree == match.GetLeftContext()) return "left context";
        if (tree == match.GetRightContext()) return "right context";
        if (tree == home.get()) return "home";
        return "text " + Text(tree);
    }
    // The match record deletes a record attached on a side that another
    // record (or none) replaces.
    void Forget(Lodax* record) {
        for (Lodax*& mine : records) {
            if (mine == record) mine = nullptr;
        }
    }
};

std::string ObserveMatch(const MatchLodax& match, const AttachWorld& world) {
    std::string out = "text " + Text(&match) + "\nsize " + std::to_string(match.size()) + "\nwalk";
    LodaxIterator walk(match);
    std::string name;
    const ExprTree* expr = nullptr;
    for (bool more = walk.CurrentAttribute(name, expr); more; more = walk.NextAttribute(name, expr)) {
        out += " " + name + "=" + world.Label(expr, match);
    }
    std::unique_ptr<ExprTree> copy(match.Copy());
    out +=
        "\ncopy " +
        std::string(copy && copy->StructurallyEqual(&match) && Text(copy.get()) == Text(&match) ? "alike" : "differs");
    for (const char* side : {"LEFT", "left", "RIGHT", "Right"}) {
        Value value;
        Lodax* record = nullptr;
        out += std::string("\n") + side + " lookup " + world.Label(match.Lookup(side), match) + " local " +
               world.Label(match.LookupLocal(side), match) + " value ";
        if (!match.EvalAttribute(side, value)) {
            out += "failed";
        } else if (value.IsRecordValue(record)) {
            out += world.Label(record, match);
        } else {
            out += value.IsUndefinedValue() ? "undefined" : "other";
        }
        out += match.AttributeIsDirty(side) ? " dirty" : " clean";
    }
    out += "\nsides " + world.Label(match.GetLeftRecord(), match) + " " + world.Label(match.GetRightRecord(), match) +
           "\ndirty";
    for (const std::string& dirty : match.DirtyNames()) out += " " + dirty;
    out += "\nanswers";
    for (const char* question :
         {"leftMatchesRight", "rightMatchesLeft", "symmetricMatch", "leftRankValue", "rightRankValue"}) {
        Value value;
        out += " " + std::string(match.EvalAttribute(question, value) ? "ok" : "failed");
        long long number = 0;
        bool b = false;
        if (value.IsBooleanValue(b)) out += b ? "=true" : "=false";
        if (value.IsIntegerValue(number)) out += "=" + std::to_string(number);
    }
    out += std::string(" ") + (const_cast<MatchLodax&>(match).LeftMatchesRight() ? "1" : "0") +
           (const_cast<MatchLodax&>(match).RightMatchesLeft() ? "1" : "0") +
           (const_cast<MatchLodax&>(match).BothAccept() ? "1" : "0");
    out += "\ncontexts " + world.Label(match.GetLeftContext()->ScopeRecord(), match) + " " +
           world.Label(match.GetRightContext()->ScopeRecord(), match) + "\nscopes";
    for (const Lodax* record : world.records) {
        if (!record) continue;
        out += " " + world.Label(record->ScopeRecord(), match) + "/" + world.Label(record->AlternateScope(), match);
    }
    return out;
}

// What the step returned and whether the match record's change count moved.
std::string ApplyAttachStep(AttachStep step, MatchLodax& match, AttachWorld& world) {
    Lodax* const job = world.records[0];
    Lodax* const machine = world.records[1];
    Lodax* const spare = world.records[2];
    const uint32_t changes = match.ChangeCount();
    std::string out;
    // A record replaced on the left is deleted by the match record.
    auto attach_left = [&](Lodax* record) {
        Lodax* before = match.GetLeftRecord();
        out = match.SetLeftRecord(record) ? "attached" : "refused";
        if (before && before != record) world.Forget(before);
    };
    switch (step) {
        case kAttachJobLeft: attach_left(job); break;
        case kAttachMachineRight: out = match.SetRightRecord(machine) ? "attached" : "refused"; break;
        case kAttachSpareLeft: attach_left(spare); break;
        case kAttachMachineLeft: attach_left(machine); break;
        case kAttachNullLeft: attach_left(nullptr); break;
        case kDetachLeft: out = "detached " + world.Label(match.DetachLeftRecord(), match); break;
        case kDetachRight: out = "detached " + world.Label(match.DetachRightRecord(), match); break;
        case kAliases:
            match.SetLeftAlias("TheJob");
            match.SetRightAlias("TheMachine");
            break;
        case kAliasesOff:
            match.SetLeftAlias("");
            match.SetRightAlias("");
            break;
        case kClearMarks: match.ClearAllDirtyMarks(); break;
        case kTrackingOff: match.DisableDirtyTracking(); break;
        case kTrackingOn: match.EnableDirtyTracking(); break;
        case kDeleteFixed: out = match.Delete("leftRankValue") ? "deleted" : "absent"; break;
        case kInsertExtra: match.InsertLiteral("Extra", 7LL); break;
        case kForeignLeft: match.InsertLiteral("left", 9LL); break;
        case kForeignRight: match.InsertLiteral("right", 8LL); break;
        case kRemoveRight: out = "removed " + world.Label(match.Remove("RIGHT"), match); break;
        case kChain: match.ChainToParent(world.parent.get()); break;
        case kUnchain: match.DetachChain(); break;
        case kFlipSemantics: SetOldRecordSemantics(!OldRecordSemantics()); break;
        case kContextsAway:
            match.GetLeftContext()->DoSetParentScope(world.home.get());
            match.GetRightContext()->DoSetParentScope(nullptr);
            break;
        case kGrowTable:
            for (int i = 0; i < 40; ++i) match.InsertLiteral("Grown" + std::to_string(i), 1LL);
            break;
    }
    return out + (match.ChangeCount() != changes ? " moved" : " stood");
}

std::vector<std::string> RunAttachSteps(const std::vector<AttachStep>& steps, bool general) {
    AttachWorld world;
    MatchLodax match;
    delete match.DetachLeftRecord();
    delete match.DetachRightRecord();
    match.ClearAllDirtyMarks();
    std::vector<std::string> log;
    for (AttachStep step : steps) {
        // Moving the change count (and nothing else) makes the match record
        // take nothing it knew of its table for granted.
        if (general) match.ChainToParent(nullptr);
        log.push_back(ApplyAttachStep(step, match, world) + "\n" + ObserveMatch(match, world));
    }
    match.DetachLeftRecord();
    match.DetachRightRecord();
    return log;
}

const std::vector<std::vector<AttachStep>>& AttachSequences() {
    static const std::vector<std::vector<AttachStep>> sequences = {
        // Pairs in turn, detached in the order they came and the other way.
        {kAttachJobLeft, kAttachMachineRight, kDetachLeft, kDetachRight, kAttachJobLeft, kAttachMachineRight,
         kDetachRight, kDetachLeft, kAttachMachineRight, kAttachJobLeft, kDetachLeft, kAttachJobLeft, kDetachRight,
         kDetachLeft},
        // A side never attached, detached twice, and the same record twice.
        {kDetachLeft, kDetachRight, kAttachJobLeft, kAttachJobLeft, kDetachLeft, kDetachLeft, kAttachMachineRight,
         kAttachMachineRight, kAttachJobLeft, kDetachRight, kDetachLeft},
        // One record on both sides.
        {kAttachMachineRight, kAttachMachineLeft, kDetachLeft, kAttachMachineLeft, kDetachRight, kDetachLeft,
         kAttachMachineLeft, kAttachMachineRight, kDetachRight, kDetachLeft},
        // A record replaced by another, and by none.
        {kAttachJobLeft, kAttachMachineRight, kAttachSpareLeft, kDetachLeft, kAttachSpareLeft, kAttachNullLeft,
         kAttachNullLeft, kDetachRight, kAttachMachineRight},
        // Aliases, dirty marks and tracking between the steps.
        {kAttachJobLeft, kAliases, kAttachMachineRight, kClearMarks, kDetachLeft, kAttachJobLeft, kAliasesOff,
         kDetachRight, kTrackingOff, kAttachMachineRight, kDetachLeft, kClearMarks, kAttachJobLeft, kTrackingOn,
         kDetachRight, kAttachMachineRight},
        // The table changed by hand: entries moved, added, a side inserted
        // or taken out behind the match record's back.
        {kAttachJobLeft, kAttachMachineRight, kDeleteFixed, kDetachLeft, kAttachJobLeft, kDetachRight, kInsertExtra,
         kAttachMachineRight, kDetachLeft, kDetachRight, kForeignLeft, kAttachJobLeft, kAttachMachineRight,
         kRemoveRight, kDetachRight, kAttachMachineRight, kDetachLeft, kAttachJobLeft},
        // A side's entry spelt otherwise (attaching keeps the spelling it
        // finds) moved into the place of the other side's when that goes.
        {kAttachJobLeft, kForeignRight, kAttachMachineRight, kDetachLeft, kAttachJobLeft, kDetachLeft, kDetachRight,
         kAttachMachineRight, kAttachJobLeft, kDetachLeft, kAttachJobLeft, kDetachRight, kDetachLeft},
        // A chained parent that holds the sides' names.
        {kAttachJobLeft, kAttachMachineRight, kChain, kDetachLeft, kAttachJobLeft, kDetachRight, kUnchain,
         kAttachMachineRight, kDetachLeft, kDetachRight, kChain, kAttachJobLeft, kAttachMachineRight, kUnchain,
         kDetachLeft, kAttachJobLeft},
        // The semantics switched while records are attached: a side attached
        // under one and detached under the other.
        {kAttachJobLeft, kAttachMachineRight, kFlipSemantics, kDetachLeft, kAttachJobLeft, kDetachRight, kFlipSemantics,
         kAttachMachineRight, kDetachLeft, kFlipSemantics, kAttachJobLeft, kDetachRight, kDetachLeft, kFlipSemantics,
         kAttachJobLeft, kAttachMachineRight, kDetachRight, kDetachLeft},
        // The context records moved away by hand, and a table that outgrows
        // its room between pairs.
        {kAttachJobLeft,      kAttachMachineRight, kDetachLeft,         kDetachRight,   kContextsAway, kAttachJobLeft,
         kAttachMachineRight, kDetachLeft,         kContextsAway,       kAttachJobLeft, kDetachRight,  kDetachLeft,
         kGrowTable,          kAttachJobLeft,      kAttachMachineRight, kDetachLeft,    kDetachRight,  kAttachJobLeft,
         kGrowTable,          kAttachMachineRight, kDetachLeft,         kDetachRight},
    };
    return sequences;
}

TEST(MatchLodax, AttachingAndDetachingLeaveWhatTheGeneralPathLeaves) {
    for (bool old : {false, true}) {
        OldSemantics guard(old);
        const auto& sequences = AttachSequences();
        for (size_t s = 0; s < sequences.size(); ++s) {
            // Each run starts under the semantics the loop chose (a sequence may
            // switch them).
            SetOldRecordSemantics(old);
            const std::vector<std::string> quick = RunAttachSteps(sequences[s], false);
            SetOldRecordSemantics(old);
            const std::vector<std::string> general = RunAttachSteps(sequences[s], true);
            ASSERT_EQ(quick.size(), general.size());
            for (size_t i = 0; i < quick.size(); ++i) {
                EXPECT_EQ(quick[i], general[i]) << "old " << old << " sequence " << s << " step " << i;
            }
        }
    }
}

// Threads that each match with a match record of their own get what one
// thread alone gets.
// A machine whose Arch and Memory follow `filler` other attributes.
std::string MachineAfter(int filler, const char* arch, int memory) {
    std::string text = "[";
    for (int i = 0; i < filler; ++i) text += "F" + std::to_string(i) + " = " + std::to_string(i) + "; ";
    return text + "Arch = \"" + arch + "\"; Memory = " + std::to_string(memory) + "; Requirements = MY.Memory > 0]";
}

TEST(MatchLodax, QuestionsReadingAheadWhereTheLastSidesHeldTheirNamesAnswerAsAFreshMatch) {
    // A match record reads ahead, in a newly attached side, the entries at
    // which its questions found that side's names: after a side whose
    // names lay far in (past what is remembered), one much smaller (the
    // entries remembered lie past its end), one holding other names there,
    // and a record changed between two questions, every answer is a fresh
    // match record's.
    std::unique_ptr<Lodax> job = ParseRecord(
        "[RequestMemory = 2048;"
        " Requirements = target.Arch == \"X86_64\" && target.Memory >= MY.RequestMemory]");
    struct {
        std::string machine;
        bool accepted;
    } cases[] = {
        {MachineAfter(300, "X86_64", 4096), true},
        {MachineAfter(70, "X86_64", 4096), true},
        {MachineAfter(70, "X86_64", 1024), false},
        {MachineAfter(0, "X86_64", 4096), true},
        {"[Memory = 4096; Requirements = true]", false},
        {"[F0 = 1; F1 = 2; F2 = 3; F3 = 4; Arch = \"ARM\"; Memory = 4096; Requirements = true]", false},
        {MachineAfter(5, "X86_64", 2048), true},
        {"[Requirements = true]", false},
        // Where the names were, an expression and a number instead of texts.
        {"[F0 = 1; Arch = strcat(\"X86\", \"_64\"); Memory = 4096; Requirements = true]", true},
        {"[F0 = 1; Arch = 64; Memory = Arch * 64; Requirements = true]", false},
        {"[F0 = 1; Arch = \"x86_64\"; Memory = 2048; Requirements = true]", true},
    };
    std::vector<std::unique_ptr<Lodax>> machines;
    for (const auto& c : cases) {
        machines.push_back(ParseRecord(c.machine));
        ASSERT_TRUE(machines.back()) << c.machine;
    }
    MatchLodax match;
    auto ask = [&](MatchLodax& m, Lodax* machine) {
        m.SetLeftRecord(job.get());
        m.SetRightRecord(machine);
        const bool both = m.BothAccept();
        m.DetachLeftRecord();
        m.DetachRightRecord();
        return both;
    };
    // Enough passes that the match record learns at questions of every
    // machine and starts its notes afresh more than once.
    for (int pass = 0; pass < 120; ++pass) {
        for (size_t i = 0; i < machines.size(); ++i) {
            const size_t at = pass % 2 == 1 ? machines.size() - 1 - i : i;
            MatchLodax fresh;
            EXPECT_EQ(ask(match, machines[at].get()), cases[at].accepted) << "pass " << pass << " " << at;
            EXPECT_EQ(ask(fresh, machines[at].get()), cases[at].accepted) << "pass " << pass << " " << at;
        }
    }
    // The same record asked again after a change between the questions,
    // each time with another record between (so that it is read ahead
    // afresh), at each turn of the questions that note where names lie.
    Lodax* machine = machines[1].get();
    Lodax* between = machines[0].get();
    auto ask_often = [&](bool expected, const char* step) {
        for (int i = 0; i < 9; ++i) {
            EXPECT_EQ(ask(match, machine), expected) << step << " " << i;
            EXPECT_TRUE(ask(match, between)) << step << " " << i;
        }
    };
    ASSERT_TRUE(ask(match, machine));
    for (int i = 0; i < 70; i += 3) machine->Delete("F" + std::to_string(i));
    ask_often(true, "entries before the names removed");
    ASSERT_TRUE(machine->InsertLiteral("Memory", 1000LL));
    ask_often(false, "Memory replaced");
    ASSERT_TRUE(machine->Delete("Arch"));
    ask_often(false, "Arch removed");
    ASSERT_TRUE(machine->InsertLiteral("Arch", "X86_64"));
    ASSERT_TRUE(machine->InsertLiteral("Memory", 8192LL));
    ask_often(true, "Arch added again");
    ASSERT_TRUE(machine->Delete("Memory"));
    ASSERT_TRUE(machine->InsertLiteral("MEMORY", 512LL));
    ask_often(false, "Memory renamed MEMORY");
    ASSERT_TRUE(machine->InsertLiteral("memory", 4096LL));
    ask_often(true, "MEMORY replaced as memory");
    ASSERT_TRUE(machine->InsertLiteral("ARCH", "arm"));
    ask_often(false, "Arch replaced as ARCH");
    ASSERT_TRUE(machine->InsertLiteral("Added", 1LL));
    ASSERT_TRUE(machine->InsertLiteral("arch", "x86_64"));
    ask_often(true, "an attribute added, ARCH replaced as arch");
}

// A record made in storage of its own, so that once destroyed another can
// be made at its address.
class RecordInPlace {
public:
    explicit RecordInPlace(const char* text) { Make(text); }
    ~RecordInPlace() { Get()->~Lodax(); }
    RecordInPlace(const RecordInPlace&) = delete;
    RecordInPlace& operator=(const RecordInPlace&) = delete;
    Lodax* Get() { return std::launder(reinterpret_cast<Lodax*>(storage_)); }
    void Remake(const char* text) {
        Get()->~Lodax();
        Make(text);
    }

private:
    void Make(const char* text) {
        std::unique_ptr<Lodax> parsed = ParseRecord(text);
        new (storage_) Lodax(parsed ? *parsed : Lodax());
    }
    alignas(Lodax) unsigned char storage_[sizeof(Lodax)];
};

// The three answers (the match record's own, or worked out the general
// way) and the two ranks of a pair, attached as a pool is matched, then
// detached.
std::string PairAnswers(MatchLodax& match, Lodax* job, Lodax* machine, bool general = false) {
    match.SetLeftRecord(job);
    match.SetRightRecord(machine);
    const bool answers[3] = {
        general ? lodax_test::GeneralAnswer(match, "leftMatchesRight") : match.LeftMatchesRight(),
        general ? lodax_test::GeneralAnswer(match, "rightMatchesLeft") : match.RightMatchesLeft(),
        general ? lodax_test::GeneralAnswer(match, "symmetricMatch") : match.BothAccept(),
    };
    std::string out;
    for (bool answer : answers) out += answer ? '1' : '0';
    for (const char* rank : {"leftRankValue", "rightRankValue"}) {
        Value value;
        out += " " + (match.EvalAttribute(rank, value) ? lodax_test::Typed(value) : std::string("failed"));
    }
    match.DetachLeftRecord();
    match.DetachRightRecord();
    return out;
}

// What a record alone shows: its names and scope words evaluated in it.
std::string LoneRecord(const Lodax& record) {
    std::string out;
    for (const char* text : {"Requirements", "Rank", "MY.Memory", "TARGET.Memory", "my.Req", "target.Owner", "Site"}) {
        Value value;
        out += std::string(" ") + text + "=" +
               (record.EvalExpressionText(text, value) ? lodax_test::Typed(value) : std::string("failed"));
    }
    return out;
}

TEST(MatchLodax, RecordsChangedBetweenPairsAnswerAsFreshAndLeaveAlone) {
    // A job and two machines matched pair after pair, as a pool is, by one
    // match record; between two pairs a record is changed while detached.
    // Each pair then answers as a match record that never saw either
    // record, and as the questions worked out the general way, and each record, detached, shows what a copy of it that
    // was never attached shows.
    const char kPoolJob[] =
        "[Owner = \"alice\"; Req = 2048;"
        " Requirements = TARGET.Memory >= MY.Req && TARGET.Arch == \"X86_64\" && TARGET.Disk =!= 0 &&"
        " Site =!= \"west\"; Rank = TARGET.Memory]";
    const char kPoolMachine[] =
        "[Arch = \"X86_64\"; Memory = 4096; Cpus = 8;"
        " Requirements = TARGET.Owner == \"alice\" && MY.Cpus >= 4; Rank = MY.Memory]";
    RecordInPlace job(kPoolJob);
    RecordInPlace machine(kPoolMachine);
    std::unique_ptr<Lodax> other = ParseRecord("[Arch = \"X86_64\"; Memory = 8192; Requirements = true; Rank = 1]");
    std::unique_ptr<Lodax> home = ParseRecord("[Site = \"west\"; Memory = 1]");
    ASSERT_TRUE(other && home);
    auto insert = [](Lodax* record, const char* name, const char* text) {
        std::unique_ptr<ExprTree> expr = lodax_test::ParseExpr(text);
        return expr && record->InsertExpr(name, expr.release());
    };
    struct Change {
        const char* name;
        std::function<bool()> act;
    };
    const Change changes[] = {
        {"none", [] { return true; }},
        {"machine gains Disk", [&] { return insert(machine.Get(), "Disk", "0"); }},
        {"machine loses Disk", [&] { return machine.Get()->Delete("Disk"); }},
        {"machine's Memory stored over", [&] { return machine.Get()->InsertLiteral("Memory", 1024LL); }},
        {"machine's Arch replaced by an expression",
         [&] { return insert(machine.Get(), "Arch", "strcat(\"X86\", \"_64\")"); }},
        {"job's Req stored over", [&] { return job.Get()->InsertLiteral("Req", 512LL); }},
        {"job gains its own Target", [&] { return insert(job.Get(), "Target", "[Memory = 1; Arch = \"X86_64\"]"); }},
        {"job loses its own Target", [&] { return job.Get()->Delete("target"); }},
        {"machine gains its own my", [&] { return insert(machine.Get(), "my", "[Cpus = 1; Memory = 64]"); }},
        {"machine loses its own my", [&] { return machine.Get()->Delete("MY"); }},
        {"job's parent scope set",
         [&] {
             job.Get()->DoSetParentScope(home.get());
             return true;
         }},
        {"job's alternate scope set",
         [&] {
             job.Get()->SetAlternateScope(home.get());
             return true;
         }},
        {"job's scopes cleared",
         [&] {
             job.Get()->DoSetParentScope(nullptr);
             job.Get()->SetAlternateScope(nullptr);
             return true;
         }},
        {"machine remade at its address, other names in another order and its own target",
         [&] {
             machine.Remake(
                 "[Rank = 3; Memory = 65536; target = [Owner = \"bob\"]; Disk = 7; Arch = \"X86_64\";"
                 " Requirements = TARGET.Owner == \"alice\"]");
             return true;
         }},
        {"machine remade at its address as it first was",
         [&] {
             machine.Remake(kPoolMachine);
             return true;
         }},
        {"job remade at its address, Site its own",
         [&] {
             job.Remake(
                 "[Owner = \"alice\"; Site = \"east\"; Req = 1; Requirements = TARGET.Memory >= MY.Req &&"
                 " Site =!= \"west\"; Rank = 0]");
             return true;
         }},
    };
    MatchLodax match;
    std::string answers_seen;
    for (const Change& change : changes) {
        // Pairs enough that the match record learns and surveys its sides
        // (the one question in eight, and in thirty-two) before the change.
        for (int pair = 0; pair < 40; ++pair) PairAnswers(match, job.Get(), pair % 2 ? other.get() : machine.Get());
        ASSERT_TRUE(change.act()) << change.name;
        std::unique_ptr<ExprTree> job_copy(job.Get()->Copy());
        std::unique_ptr<ExprTree> machine_copy(machine.Get()->Copy());
        const std::string job_alone = LoneRecord(*static_cast<Lodax*>(job_copy.get()));
        const std::string machine_alone = LoneRecord(*static_cast<Lodax*>(machine_copy.get()));
        const Lodax* const scopes[4] = {job.Get()->ParentScope(), job.Get()->AlternateScope(),
                                        machine.Get()->ParentScope(), machine.Get()->AlternateScope()};
        for (int pair = 0; pair < 9; ++pair) {
            const std::string where = std::string(change.name) + ", pair " + std::to_string(pair);
            MatchLodax fresh;
            const std::string answers = PairAnswers(match, job.Get(), machine.Get());
            EXPECT_EQ(answers, PairAnswers(fresh, job.Get(), machine.Get())) << where;
            EXPECT_EQ(answers, PairAnswers(fresh, job.Get(), machine.Get(), true)) << where;
            EXPECT_EQ(LoneRecord(*job.Get()), job_alone) << where;
            EXPECT_EQ(LoneRecord(*machine.Get()), machine_alone) << where;
            EXPECT_EQ(job.Get()->ParentScope(), scopes[0]) << where;
            EXPECT_EQ(job.Get()->AlternateScope(), scopes[1]) << where;
            EXPECT_EQ(machine.Get()->ParentScope(), scopes[2]) << where;
            EXPECT_EQ(machine.Get()->AlternateScope(), scopes[3]) << where;
            if (pair == 0) answers_seen += answers + "\n";
            PairAnswers(match, job.Get(), other.get());
        }
    }
    // The changes turn the answers both ways.
    EXPECT_NE(answers_seen.find("111"), std::string::npos) << answers_seen;
    EXPECT_NE(answers_seen.find("0 "), std::string::npos) << answers_seen;
}

TEST(MatchLodax, ThreadsAttachingToMatchRecordsOfTheirOwn) {
    // The semantics are the process's: no thread switches them under another.
    std::vector<std::vector<AttachStep>> sequences;
    for (const auto& steps : AttachSequences()) {
        if (std::find(steps.begin(), steps.end(), kFlipSemantics) == steps.end()) {
            sequences.push_back(steps);
        }
    }
    std::vector<std::vector<std::string>> expected;
    for (const auto& steps : sequences) expected.push_back(RunAttachSteps(steps, false));
    const int kThreads = 4;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (size_t s = 0; s < sequences.size(); ++s) {
                    if (RunAttachSteps(sequences[s], false) != expected[s]) ++wrong[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace lodax
