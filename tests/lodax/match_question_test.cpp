// The match record's three questions take TARGET, MY, LEFT and RIGHT from
// what the match record knows of its sides when nothing has changed behind
// its back; they answer as the same expressions evaluated in the match
// record the general way do, whatever the sides hold (names spelling the
// scope words, in any case), whatever was edited in the match record or its
// context records before or between questions, with sides swapped, shared
// with another match record or detached, under the old semantics, with
// aliases, and at every step limit.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lodax/compiled_expr.h"
#include "lodax/expr_tree.h"
#include "lodax/function_call.h"
#include "lodax/library_state.h"
#include "lodax/lodax.h"
#include "lodax/match_lodax.h"
#include "lodax/value.h"
#include "match_answer.h"
#include "old_semantics.h"
#include "parse_text.h"

namespace lodax {
namespace {

using lodax_test::GeneralAnswer;
using lodax_test::ParseExpr;
using lodax_test::ParseRecord;

// The process-wide step limit set for one object's lifetime.
class StepLimit {
public:
    explicit StepLimit(long long steps) : saved_(EvaluationStepLimit()) { SetEvaluationStepLimit(steps); }
    ~StepLimit() { SetEvaluationStepLimit(saved_); }
    StepLimit(const StepLimit&) = delete;
    StepLimit& operator=(const StepLimit&) = delete;

private:
    long long saved_;
};

// The three answers at every step limit from 1 to 80 and without one, as
// "limit:LRS" letters (1 for true), so a difference shows where it starts.
std::string Answers(MatchLodax& match, bool general) {
    std::string out;
    for (long long limit = 1; limit <= 81; ++limit) {
        StepLimit steps(limit == 81 ? EvaluationStepLimit() : limit);
        const bool answers[3] = {
            general ? GeneralAnswer(match, "leftMatchesRight") : match.LeftMatchesRight(),
            general ? GeneralAnswer(match, "rightMatchesLeft") : match.RightMatchesLeft(),
            general ? GeneralAnswer(match, "symmetricMatch") : match.BothAccept(),
        };
        out += std::to_string(limit) + ":";
        for (bool answer : answers) out += answer ? '1' : '0';
        out += ' ';
    }
    return out;
}

const char kQuestionJob[] =
    "[Req = 10; Owner = \"a\"; Nested = [Inner = 3]; "
    "Requirements = TARGET.Memory >= MY.Req && my.Owner == \"a\" && other.Disk > 1 && "
    "ad.Req == 10 && target.Nested.Inner == 7 && TARGET.Back == 10]";
const char kQuestionMachine[] =
    "[Memory = 64; Disk = 5; Nested = [Inner = 7]; Back = target.Req; "
    "Requirements = TARGET.Req <= MY.Memory && Target.Owner == \"a\" && MY.Disk == 5]";

struct QuestionCase {
    const char* name;
    const char* job;
    const char* machine;
    // Changes made after both are attached (null: none).
    std::function<void(MatchLodax&, Lodax& job, Lodax& machine)> change;
    bool swapped = false;
};

void Insert(Lodax& record, const char* name, const char* text) {
    std::unique_ptr<ExprTree> expr = ParseExpr(text);
    ASSERT_TRUE(expr) << text;
    ASSERT_TRUE(record.InsertExpr(name, expr.release()));
}

TEST(MatchQuestions, AnswerAsTheGeneralEvaluation) {
    std::unique_ptr<Lodax> bystander = ParseRecord("[Memory = 1; Req = 1000]");
    ASSERT_TRUE(bystander);
    const QuestionCase cases[] = {
        {"plain", kQuestionJob, kQuestionMachine, nullptr},
        {"swapped", kQuestionJob, kQuestionMachine, nullptr, true},
        {"sides hold the scope words",
         "[Req = 10; Owner = \"a\"; TARGET = [Memory = 99; Disk = 2]; my = [Req = 10]; "
         "Requirements = TARGET.Memory == 99 && MY.Req == 10 && other.Disk == 5]",
         "[Memory = 64; Disk = 5; Target = [Req = 1]; OTHER = [Owner = \"b\"]; Ad = [Disk = 4]; "
         "Requirements = TARGET.Req == 1 && other.Owner == \"b\" && ad.Disk == 4 && "
         "my.Memory == 64]",
         nullptr},
        {"sides hold one of two names for the same side",
         "[Req = 10; Owner = \"a\"; Other = [Memory = 1]; AD = [Req = 2]; "
         "Requirements = TARGET.Memory == 64 && other.Memory == 1 && MY.Req == 10 && "
         "ad.Req == 2 && Target.Memory == 64 && my.Req == 10]",
         "[Memory = 64; Disk = 5; target = [Req = 3]; my = [Memory = 4]; "
         "Requirements = TARGET.Req == 3 && OTHER.Req == 10 && MY.Memory == 4 && "
         "Ad.Memory == 64 && LEFT.Req == 10]",
         nullptr},
        {"scope word that is no record", "[Req = 10; target = 5; Requirements = TARGET.Memory > 1]",
         "[Memory = 64; MY = \"x\"; Requirements = MY.Memory > 1 && TARGET.Req == 10]", nullptr},
        {"context edited", kQuestionJob, kQuestionMachine,
         [](MatchLodax& m, Lodax&, Lodax&) {
             Insert(*m.GetLeftContext(), "target", ".LEFT");
             Insert(*m.GetRightContext(), "MY", ".LEFT");
         }},
        {"context edited between questions", kQuestionJob, kQuestionMachine,
         [](MatchLodax& m, Lodax&, Lodax&) {
             m.BothAccept();
             Insert(*m.GetRightContext(), "Target", "[Req = 1; Owner = \"a\"]");
         }},
        {"context edited and put back", kQuestionJob, kQuestionMachine,
         [](MatchLodax& m, Lodax&, Lodax&) {
             m.BothAccept();
             Insert(*m.GetLeftContext(), "target", ".LEFT");
             m.BothAccept();
             Insert(*m.GetLeftContext(), "target", ".RIGHT");
         }},
        {"context chained", kQuestionJob, kQuestionMachine,
         [&](MatchLodax& m, Lodax&, Lodax&) { m.GetLeftContext()->ChainToParent(bystander.get()); }},
        {"side re-scoped", kQuestionJob, kQuestionMachine,
         [&](MatchLodax&, Lodax&, Lodax& machine) { machine.DoSetParentScope(bystander.get()); }},
        {"match record edited", kQuestionJob, kQuestionMachine,
         [](MatchLodax& m, Lodax&, Lodax&) {
             Insert(m, "Extra", "1");
             m.BothAccept();
             Insert(m, "Extra", "RIGHT.Requirements && LEFT.Req == 10");
         }},
        {"match record chained", kQuestionJob, kQuestionMachine,
         [&](MatchLodax& m, Lodax&, Lodax&) { m.ChainToParent(bystander.get()); }},
        {"a slot taken out behind its back", kQuestionJob, kQuestionMachine,
         [](MatchLodax& m, Lodax&, Lodax& machine) {
             m.BothAccept();
             ASSERT_NE(m.Remove("LEFT"), nullptr);
             m.DetachRightRecord();
             m.SetRightRecord(&machine);
         }},
        {"match record inside another", kQuestionJob, kQuestionMachine,
         [&](MatchLodax& m, Lodax&, Lodax&) { m.DoSetParentScope(bystander.get()); }},
        {"right detached", kQuestionJob, kQuestionMachine,
         [](MatchLodax& m, Lodax&, Lodax&) { m.DetachRightRecord(); }},
        {"left detached", kQuestionJob, kQuestionMachine, [](MatchLodax& m, Lodax&, Lodax&) { m.DetachLeftRecord(); }},
        {"side edited between questions", kQuestionJob, kQuestionMachine,
         [](MatchLodax& m, Lodax& job, Lodax& machine) {
             m.BothAccept();
             Insert(machine, "TARGET", "[Req = 10; Owner = \"a\"]");
             Insert(job, "mY", "[Req = 1]");
         }},
        {"aliases", "[Req = 10; Requirements = Machine.Memory > Job.Req && TARGET.Memory == 64]",
         "[Memory = 64; Requirements = Job.Req == 10 && Machine.Memory == MY.Memory]",
         [](MatchLodax& m, Lodax&, Lodax&) {
             m.SetLeftAlias("Job");
             m.SetRightAlias("Machine");
         }},
        {"alias spelling a scope word", kQuestionJob, kQuestionMachine,
         [](MatchLodax& m, Lodax&, Lodax&) { m.SetRightAlias("target"); }},
        {"alias spelling a scope word, then dropped", kQuestionJob, kQuestionMachine,
         [](MatchLodax& m, Lodax&, Lodax&) {
             m.SetLeftAlias("Other");
             m.BothAccept();
             m.SetLeftAlias("");
         }},
        {"the same record on both sides", kQuestionJob, kQuestionMachine,
         [](MatchLodax& m, Lodax& job, Lodax&) {
             m.DetachRightRecord();
             m.SetRightRecord(&job);
         }},
        {"left and right from a side",
         "[Req = 10; Requirements = RIGHT.Memory == 64 && LEFT.Req == 10 && .RIGHT.Disk == 5]",
         "[Memory = 64; Disk = 5; LEFT = [Req = 3]; Requirements = LEFT.Req == 3 && "
         "right.Memory == 64]",
         nullptr},
    };
    for (const QuestionCase& c : cases) {
        for (bool old : {false, true}) {
            lodax_test::OldSemantics semantics(old);
            std::unique_ptr<Lodax> job = ParseRecord(c.job);
            std::unique_ptr<Lodax> machine = ParseRecord(c.machine);
            ASSERT_TRUE(job && machine) << c.name;
            MatchLodax match;
            match.SetLeftRecord(c.swapped ? machine.get() : job.get());
            match.SetRightRecord(c.swapped ? job.get() : machine.get());
            if (c.change) c.change(match, *job, *machine);
            const std::string fast = Answers(match, false);
            EXPECT_EQ(fast, Answers(match, true)) << c.name << (old ? " (old semantics)" : "");
            // Asked a second time, and after detaching and attaching again.
            EXPECT_EQ(Answers(match, false), fast) << c.name;
            Lodax* left = match.DetachLeftRecord();
            Lodax* right = match.DetachRightRecord();
            match.SetLeftRecord(left);
            match.SetRightRecord(right);
            EXPECT_EQ(Answers(match, false), Answers(match, true)) << c.name << " attached again";
            match.DetachLeftRecord();
            match.DetachRightRecord();
        }
    }
}

// A chain of references as long as the recursion budget, ending in the
// scope names: their chases meet the budget bound at every length around it.
TEST(MatchQuestions, BudgetInReach) {
    std::unique_ptr<Lodax> machine = ParseRecord(kQuestionMachine);
    ASSERT_TRUE(machine);
    for (int length = EvalContext::kInitialBudget - 6; length <= EvalContext::kInitialBudget + 2; ++length) {
        std::string text = "[Req = 10; Requirements = A0; ";
        for (int i = 0; i < length; ++i) {
            text += "A" + std::to_string(i) + " = A" + std::to_string(i + 1) + "; ";
        }
        text += "A" + std::to_string(length) + " = TARGET.Memory > MY.Req && TARGET.Disk == 5]";
        std::unique_ptr<Lodax> job = ParseRecord(text);
        ASSERT_TRUE(job);
        MatchLodax match(job.get(), machine.get());
        EXPECT_EQ(Answers(match, false), Answers(match, true)) << length;
        match.DetachLeftRecord();
        match.DetachRightRecord();
    }
}

// A record attached to a second match record takes that one's scopes: the
// first match record's questions then go the general way for it, and still
// answer as the general evaluation does.
TEST(MatchQuestions, ASideAttachedToTwoMatchRecords) {
    std::unique_ptr<Lodax> job = ParseRecord(kQuestionJob);
    std::unique_ptr<Lodax> machine = ParseRecord(kQuestionMachine);
    std::unique_ptr<Lodax> other_job = ParseRecord("[Req = 100; Owner = \"b\"; Requirements = TARGET.Memory > 1]");
    ASSERT_TRUE(job && machine && other_job);
    MatchLodax first(job.get(), machine.get());
    const std::string before = Answers(first, false);
    EXPECT_EQ(before, Answers(first, true));
    MatchLodax second(other_job.get(), machine.get());
    EXPECT_EQ(Answers(first, false), Answers(first, true));
    EXPECT_EQ(Answers(second, false), Answers(second, true));
    // The machine's TARGET is what the second match record's context says.
    Insert(*second.GetRightContext(), "target", "[Req = 1000; Owner = \"a\"]");
    EXPECT_EQ(Answers(first, false), Answers(first, true));
    EXPECT_NE(Answers(first, false), before);
    second.DetachRightRecord();
    second.DetachLeftRecord();
    first.DetachRightRecord();
    first.SetRightRecord(machine.get());
    EXPECT_EQ(Answers(first, false), before);
    first.DetachLeftRecord();
    first.DetachRightRecord();
}

// Records of many layouts attached in turn, as matching a job against a
// pool does; each pair answers as the general evaluation does.
TEST(MatchQuestions, ManyMachinesInTurn) {
    std::unique_ptr<Lodax> job = ParseRecord(kQuestionJob);
    ASSERT_TRUE(job);
    MatchLodax match;
    for (int i = 0; i < 16; ++i) {
        std::string text = "[";
        for (int pad = 0; pad < i % 5; ++pad) text += "Pad" + std::to_string(pad) + " = 0; ";
        if (i % 4 == 1) text += "target = [Req = 1]; ";
        text += "Memory = " + std::to_string(i * 8) + "; Disk = " + std::to_string(i % 7) +
                "; Nested = [Inner = 7]; Back = target.Req; "
                "Requirements = TARGET.Req <= MY.Memory]";
        std::unique_ptr<Lodax> machine = ParseRecord(text);
        ASSERT_TRUE(machine);
        match.SetLeftRecord(job.get());
        match.SetRightRecord(machine.get());
        EXPECT_EQ(Answers(match, false), Answers(match, true)) << text;
        match.DetachLeftRecord();
        match.DetachRightRecord();
    }
}

// A question whose fixed tree has its compiled form (every question after
// the first of the match record) runs that form itself and reads the answer
// where the form leaves it: a constant, its own value, or a literal in a
// side.  Its answers are those of the first question (which compiles), of
// the questions with compiling off, and of the general evaluation, for
// requirements that answer with every kind of value.
TEST(MatchQuestions, QuestionsRunningTheirFormsAnswerAsTheWalk) {
    struct Case {
        const char* job;
        const char* machine;
    };
    const Case cases[] = {
        {kQuestionJob, kQuestionMachine},
        {"[Requirements = true]", "[Requirements = true]"},
        {"[Requirements = true]", "[Requirements = false]"},
        {"[Requirements = 2]", "[Requirements = 1]"},
        {"[Requirements = 0]", "[Requirements = true]"},
        {"[Requirements = true]", "[Requirements = 3]"},
        {"[Requirements = true]", "[Requirements = 2.5]"},
        {"[Requirements = true]", "[Requirements = \"yes\"]"},
        {"[Requirements = TARGET.Missing]", "[Requirements = true]"},
        {"[Requirements = true]", "[Requirements = undefined]"},
        {"[Requirements = true]", "[Requirements = error]"},
        {"[Requirements = 1 / 0]", "[Requirements = true]"},
        {"[Req = 3; Requirements = MY.Req + 1]", "[Requirements = TARGET.Req]"},
        {"[Requirements = TARGET.Memory > 1]", "[Memory = 2; Requirements = 5 > 2 && MY.Memory]"},
        {"[Other = 1]", "[Requirements = true]"},
    };
    struct Compiling {
        explicit Compiling(bool on) { SetExpressionCompiling(on); }
        ~Compiling() { SetExpressionCompiling(true); }
    };
    for (const Case& c : cases) {
        std::unique_ptr<Lodax> job = ParseRecord(c.job);
        std::unique_ptr<Lodax> machine = ParseRecord(c.machine);
        ASSERT_TRUE(job && machine) << c.job << " " << c.machine;
        // A match record of its own: its first question compiles the forms.
        MatchLodax match(job.get(), machine.get());
        const std::string first = Answers(match, false);
        const std::string again = Answers(match, false);
        const std::string general = Answers(match, true);
        std::string walked;
        {
            Compiling off(false);
            walked = Answers(match, false);
        }
        EXPECT_EQ(first, general) << c.job << " " << c.machine;
        EXPECT_EQ(again, general) << c.job << " " << c.machine;
        EXPECT_EQ(walked, general) << c.job << " " << c.machine;
        match.DetachLeftRecord();
        match.DetachRightRecord();
    }
}

// Every reference remembers where it last found its name, and a question
// reads the entries there ahead of time in the records it expects to
// search: a machine with far fewer attributes than the one before, or one
// whose attributes were removed since the last question, is read only
// within its table, and answered as the general evaluation answers.
TEST(MatchQuestions, EntriesLeftBehindByLargerMachinesAreNotRead) {
    std::unique_ptr<Lodax> job = ParseRecord(kQuestionJob);
    ASSERT_TRUE(job);
    std::string padding;
    for (int pad = 0; pad < 60; ++pad) padding += "Pad" + std::to_string(pad) + " = 0; ";
    const std::string large = "[" + padding +
                              "Memory = 64; Disk = 5; Nested = [Inner = 7]; Back = target.Req; "
                              "Requirements = TARGET.Req <= MY.Memory && MY.Disk == 5]";
    const std::string small = "[Memory = 64; Requirements = MY.Memory > TARGET.Req]";
    MatchLodax match;
    for (const std::string& text : {large, small, large, std::string("[]"), large}) {
        std::unique_ptr<Lodax> machine = ParseRecord(text);
        ASSERT_TRUE(machine) << text;
        match.SetLeftRecord(job.get());
        match.SetRightRecord(machine.get());
        EXPECT_EQ(Answers(match, false), Answers(match, true)) << text;
        // The same machine with its table cut down behind the hints.
        for (int pad = 0; pad < 60; ++pad) machine->Delete("Pad" + std::to_string(pad));
        machine->Delete("Nested");
        machine->Delete("Back");
        EXPECT_EQ(Answers(match, false), Answers(match, true)) << text << " cut down";
        match.DetachLeftRecord();
        match.DetachRightRecord();
    }
}

// The texts a machine's literals hold are read ahead where the last survey
// of the machines found texts: machines that hold a text, a number, an
// expression or nothing at those entries, and smaller ones, matched in
// turn by one match record, answer as each does in a match record of its
// own.
TEST(MatchQuestions, TextsWhereOtherMachinesHadThemAnswerAsAlone) {
    const char kJob[] =
        "[Req = 10; Owner = \"a\"; Requirements = TARGET.Arch == \"x86_64\" && "
        "TARGET.OpSys == \"LINUX\" && TARGET.Memory >= MY.Req]";
    const char* const kArch[] = {"\"x86_64\"", "\"ppc\"", "64", "strcat(\"x86\", \"_64\")", nullptr};
    const char* const kOpSys[] = {"\"LINUX\"", "\"linux\"", "undefined", "\"WINDOWS\""};
    std::unique_ptr<Lodax> job = ParseRecord(kJob);
    ASSERT_TRUE(job);
    MatchLodax shared;
    int matched[2] = {0, 0};
    for (int i = 0; i < 40; ++i) {
        std::string text = "[";
        if (i % 3 == 0) text += "Pad = 0; ";
        if (kArch[i % 5]) text += std::string("Arch = ") + kArch[i % 5] + "; ";
        text += std::string("OpSys = ") + kOpSys[i % 4] + "; ";
        if (i % 7 != 6) {
            text += "Memory = " + std::to_string(i) + "; Name = \"m" + std::to_string(i) +
                    "\"; Requirements = TARGET.Owner == \"a\" && MY.Memory >= TARGET.Req";
        }
        text += "]";
        std::unique_ptr<Lodax> machine = ParseRecord(text);
        ASSERT_TRUE(machine) << text;
        MatchLodax alone;
        alone.SetLeftRecord(job.get());
        alone.SetRightRecord(machine.get());
        const std::string expected = Answers(alone, false);
        alone.DetachLeftRecord();
        alone.DetachRightRecord();
        // The symmetric answer without a step limit: both kinds must occur.
        ++matched[expected[expected.size() - 2] == '1'];
        shared.SetLeftRecord(job.get());
        shared.SetRightRecord(machine.get());
        EXPECT_EQ(Answers(shared, false), expected) << text;
        EXPECT_EQ(Answers(shared, true), expected) << text;
        shared.DetachLeftRecord();
        shared.DetachRightRecord();
    }
    EXPECT_GT(matched[0], 0);
    EXPECT_GT(matched[1], 0);
}

// A machine's entries are listed for reading ahead as it is attached, and
// where the machines before it held their expressions and texts is read
// ahead beside them.  A machine edited between its attaching and the first
// question (its table grown into new room, cut down, emptied and refilled,
// texts and numbers swapped, a literal turned expression), or attached, edited and detached without
// a question and attached again, answers as it does in a match record of its own and as the general
// evaluation, after machines of one layout were matched in turn.
TEST(MatchQuestions, MachinesEditedBetweenAttachingAndAskingAnswerAsAlone) {
    const char kJob[] =
        "[Req = 10; Owner = \"a\"; Requirements = TARGET.Arch == \"x86_64\" && "
        "TARGET.OpSys == \"LINUX\" && TARGET.Memory >= MY.Req && TARGET.Disk > 1]";
    auto machine_text = [](int i) {
        return "[Name = \"m" + std::to_string(i) + "\"; Arch = \"x86_64\"; OpSys = \"LINUX\"; " +
               "Memory = " + std::to_string(8 + i % 5) + "; Disk = " + std::to_string(i % 3) +
               "; Start = MY.Memory > 9; "
               "Requirements = START && TARGET.Owner == \"a\" && MY.Memory >= TARGET.Req]";
    };
    auto grow = [](Lodax& m) {
        for (int pad = 0; pad < 200; ++pad) Insert(m, ("Pad" + std::to_string(pad)).c_str(), "0");
    };
    struct Edit {
        const char* name;
        std::function<void(Lodax& machine)> act;
    };
    const Edit edits[] = {
        {"none", [](Lodax&) {}},
        {"grown into new room", grow},
        {"grown, then its texts swapped for numbers",
         [&](Lodax& m) {
             grow(m);
             Insert(m, "Arch", "64");
             Insert(m, "OpSys", "0");
         }},
        {"cut down",
         [](Lodax& m) {
             for (const char* name : {"Name", "Arch", "Memory", "Start"}) m.Delete(name);
         }},
        {"emptied and refilled in another order",
         [](Lodax& m) {
             m.Clear();
             Insert(m, "Requirements", "TARGET.Req > 1");
             Insert(m, "Disk", "7");
             Insert(m, "Memory", "12");
             Insert(m, "OpSys", "\"LINUX\"");
             Insert(m, "Arch", "\"X86_64\"");
         }},
        {"a text turned expression", [](Lodax& m) { Insert(m, "Arch", "strcat(\"x86\", \"_64\")"); }},
        {"a number turned text", [](Lodax& m) { Insert(m, "Memory", "\"lots\""); }},
    };
    std::unique_ptr<Lodax> job = ParseRecord(kJob);
    ASSERT_TRUE(job);
    std::vector<std::unique_ptr<Lodax>> kept;
    MatchLodax shared;
    int machine = 0;
    auto match_in_turn = [&](int count) {
        for (int i = 0; i < count; ++i, ++machine) {
            kept.push_back(ParseRecord(machine_text(machine)));
            ASSERT_TRUE(kept.back());
            shared.SetLeftRecord(job.get());
            shared.SetRightRecord(kept.back().get());
            shared.BothAccept();
            shared.DetachLeftRecord();
            shared.DetachRightRecord();
        }
    };
    int matched[2] = {0, 0};
    for (const Edit& edit : edits) {
        for (bool reattached : {false, true}) {
            const std::string where = std::string(edit.name) + (reattached ? ", attached again" : "");
            match_in_turn(20);
            std::unique_ptr<Lodax> edited = ParseRecord(machine_text(machine++));
            ASSERT_TRUE(edited);
            shared.SetLeftRecord(job.get());
            shared.SetRightRecord(edited.get());
            edit.act(*edited);
            if (reattached) {
                shared.DetachRightRecord();
                shared.SetRightRecord(edited.get());
            }
            const std::string answers = Answers(shared, false);
            EXPECT_EQ(answers, Answers(shared, true)) << where;
            shared.DetachLeftRecord();
            shared.DetachRightRecord();
            MatchLodax alone(job.get(), edited.get());
            EXPECT_EQ(answers, Answers(alone, false)) << where;
            alone.DetachLeftRecord();
            alone.DetachRightRecord();
            ++matched[answers[answers.size() - 2] == '1'];
        }
    }
    EXPECT_GT(matched[0], 0);
    EXPECT_GT(matched[1], 0);
}

// A side that lacked its scope words at one match and holds them at the
// next (its own, in any case, or through a chained parent, gained before or
// after the first match) is answered through them, as the general
// evaluation answers; a name removed again is missed again.
TEST(MatchQuestions, ScopeWordsGainedBetweenMatchesAreSeen) {
    const char kOtherJob[] = "[Req = 1000; Owner = \"b\"; Memory = 0; Disk = 0]";
    struct Change {
        const char* name;
        std::function<void(Lodax& job, Lodax& machine, Lodax& parent)> act;
    };
    const Change changes[] = {
        {"machine's own target", [&](Lodax&, Lodax& m, Lodax&) { Insert(m, "target", kOtherJob); }},
        {"machine's own TARGET", [&](Lodax&, Lodax& m, Lodax&) { Insert(m, "TARGET", kOtherJob); }},
        {"machine's own My", [](Lodax&, Lodax& m, Lodax&) { Insert(m, "My", "[Memory = 1; Disk = 0]"); }},
        {"job's own Target", [](Lodax& j, Lodax&, Lodax&) { Insert(j, "Target", "[Memory = 0]"); }},
        {"chained parent gained later",
         [&](Lodax&, Lodax& m, Lodax& p) {
             m.ChainToParent(&p);
             Insert(p, "target", kOtherJob);
         }},
        {"parent chained after it gained",
         [&](Lodax&, Lodax& m, Lodax& p) {
             Insert(p, "target", kOtherJob);
             m.ChainToParent(&p);
         }},
    };
    for (const Change& change : changes) {
        std::unique_ptr<Lodax> job = ParseRecord(kQuestionJob);
        std::unique_ptr<Lodax> machine = ParseRecord(kQuestionMachine);
        std::unique_ptr<Lodax> parent = ParseRecord("[Spare = 1]");
        ASSERT_TRUE(job && machine && parent);
        MatchLodax match(job.get(), machine.get());
        const std::string before = Answers(match, false);
        EXPECT_EQ(before, Answers(match, true)) << change.name;
        match.DetachLeftRecord();
        match.DetachRightRecord();
        change.act(*job, *machine, *parent);
        match.SetLeftRecord(job.get());
        match.SetRightRecord(machine.get());
        const std::string after = Answers(match, false);
        EXPECT_EQ(after, Answers(match, true)) << change.name;
        EXPECT_NE(after, before) << change.name;
        match.DetachLeftRecord();
        match.DetachRightRecord();
        // Taken away again, the name is missed again.
        machine->DetachChain();
        for (const char* name : {"target", "My"}) machine->Delete(name);
        job->Delete("Target");
        match.SetLeftRecord(job.get());
        match.SetRightRecord(machine.get());
        EXPECT_EQ(Answers(match, false), before) << change.name;
        match.DetachLeftRecord();
        match.DetachRightRecord();
    }
}

// Machines that hold the same names in every order and in other cases,
// some with a name missing, and records changed between matches (a name
// deleted, so that the last entry moves into its place; inserted again at
// the end; replaced under another case): every question and every value
// read through LEFT, RIGHT, MY, TARGET and plain names comes from the
// record's own entry of that name, whatever entry the same name sat at in
// the record asked before.  The expected answers are worked out here from
// the numbers each machine holds, with trees shared by the machines
// (expression caching on) and parsed for each (off).
struct OrderedMachine {
    // The three names in the machine's order, each spelt as the machine
    // spells it, with its value; a negative value leaves the name out.
    std::pair<const char*, long long> attrs[3];
};

long long ValueOf(const OrderedMachine& m, const char* name) {
    for (const auto& attr : m.attrs) {
        if (CompareNoCase(attr.first, name) == 0) return attr.second;
    }
    return -1;
}

std::string OrderedMachineText(const OrderedMachine& m) {
    std::string text = "[";
    for (const auto& attr : m.attrs) {
        if (attr.second >= 0) text += std::string(attr.first) + " = " + std::to_string(attr.second) + "; ";
    }
    // Plain names and MY are the machine's own, TARGET the job's (which
    // holds the same names).
    return text +
           "Requirements = Memory >= TARGET.Memory && MY.disk >= target.DISK; "
           "Rank = MY.Memory * 1000000 + disk * 1000 + CPUS - TARGET.cpus]";
}

// What the job's and the machine's questions and ranks must give.
struct OrderedExpectation {
    bool left_accepts;   // the job's requirements
    bool right_accepts;  // the machine's
    Value left_rank;
    Value right_rank;
};

const long long kJobMemory = 100;
const long long kJobDisk = 7;
const long long kJobCpus = 3;
const char kOrderedJob[] =
    "[Cpus = 3; Memory = 100; Disk = 7; "
    "Requirements = TARGET.MEMORY > MY.Memory && Target.Disk > my.disk && TARGET.cpus >= Cpus; "
    "Rank = TARGET.Memory * 1000000 + TARGET.Disk * 1000 + target.CPUS]";

OrderedExpectation Expect(const OrderedMachine& m) {
    const long long memory = ValueOf(m, "memory");
    const long long disk = ValueOf(m, "disk");
    const long long cpus = ValueOf(m, "cpus");
    OrderedExpectation e;
    // A missing name makes its comparison UNDEFINED, which no && of these
    // turns into true.
    e.left_accepts = memory > kJobMemory && disk > kJobDisk && cpus >= kJobCpus;
    e.right_accepts = memory >= kJobMemory && disk >= kJobDisk;
    if (memory < 0 || disk < 0 || cpus < 0) {
        e.left_rank.SetUndefined();
        e.right_rank.SetUndefined();
    } else {
        e.left_rank.SetInt(memory * 1000000 + disk * 1000 + cpus);
        e.right_rank.SetInt(memory * 1000000 + disk * 1000 + cpus - kJobCpus);
    }
    return e;
}

std::string ValueText(const Value& value) {
    long long i = 0;
    if (value.IsIntegerValue(i)) return std::to_string(i);
    return value.IsUndefinedValue() ? "UNDEFINED" : "other";
}

// Checks one attached pair: the three questions and both ranks.
void ExpectPair(MatchLodax& match, const OrderedExpectation& e, const std::string& where) {
    // LEFT matches RIGHT when RIGHT's requirements accept it.
    EXPECT_EQ(match.LeftMatchesRight(), e.right_accepts) << where;
    EXPECT_EQ(match.RightMatchesLeft(), e.left_accepts) << where;
    EXPECT_EQ(match.BothAccept(), e.left_accepts && e.right_accepts) << where;
    for (const auto& rank :
         {std::make_pair("leftRankValue", &e.left_rank), std::make_pair("rightRankValue", &e.right_rank)}) {
        Value value;
        EXPECT_TRUE(match.EvalAttribute(rank.first, value)) << where << " " << rank.first;
        EXPECT_EQ(ValueText(value), ValueText(*rank.second)) << where << " " << rank.first;
    }
}

TEST(MatchQuestions, SameNamesInAnyOrderOrCaseAnswerFromTheirOwnEntries) {
    const OrderedMachine machines[] = {
        {{{"Memory", 200}, {"Disk", 8}, {"Cpus", 4}}},
        {{{"Cpus", 4}, {"Disk", 8}, {"Memory", 200}}},
        {{{"Disk", 9}, {"Cpus", 2}, {"Memory", 300}}},
        // Disk and Cpus have one length: a check by length alone mixes them.
        {{{"Memory", 150}, {"Cpus", 8}, {"Disk", 5}}},
        {{{"MEMORY", 120}, {"disk", 12}, {"cPUS", 3}}},
        {{{"cpus", 16}, {"MEMORY", 100}, {"DISK", 7}}},
        {{{"Memory", 400}, {"Disk", -1}, {"Cpus", 6}}},
        {{{"Cpus", 5}, {"Memory", -1}, {"Disk", 20}}},
        {{{"Disk", 30}, {"Memory", 500}, {"Cpus", -1}}},
    };
    const bool caching_was = Lodax::IsExpressionCachingOn();
    for (bool caching : {true, false}) {
        Lodax::SetExpressionCaching(caching);
        std::unique_ptr<Lodax> job = ParseRecord(kOrderedJob);
        ASSERT_TRUE(job);
        std::vector<std::unique_ptr<Lodax>> records;
        std::vector<OrderedExpectation> expected;
        for (const OrderedMachine& m : machines) {
            records.push_back(ParseRecord(OrderedMachineText(m)));
            ASSERT_TRUE(records.back()) << OrderedMachineText(m);
            expected.push_back(Expect(m));
        }
        MatchLodax match;
        // Passes in both directions, long enough for the questions that learn
        // where the sides' names lie to meet every machine.
        for (int pass = 0; pass < 24; ++pass) {
            for (size_t i = 0; i < records.size(); ++i) {
                const size_t at = pass % 2 == 1 ? records.size() - 1 - i : i;
                match.SetLeftRecord(job.get());
                match.SetRightRecord(records[at].get());
                ExpectPair(match, expected[at],
                           OrderedMachineText(machines[at]) + " pass " + std::to_string(pass) +
                               (caching ? " (shared trees)" : ""));
                match.DetachLeftRecord();
                match.DetachRightRecord();
            }
        }
        // One machine changed between matches, with another matched between
        // each change and the next: its names move to other entries.
        Lodax& changed = *records[0];
        Lodax& between = *records[1];
        struct Change {
            const char* name;
            std::function<void()> act;
            OrderedMachine now;
        };
        const Change changes[] = {
            {"Memory deleted: Cpus moves into its entry",
             [&] { changed.Delete("Memory"); },
             {{{"Cpus", 4}, {"Disk", 8}, {"Memory", -1}}}},
            {"memory inserted again, last",
             [&] { changed.InsertLiteral("memory", 250LL); },
             {{{"Cpus", 4}, {"Disk", 8}, {"memory", 250}}}},
            {"DISK replaces Disk in its entry",
             [&] { changed.InsertLiteral("DISK", 3LL); },
             {{{"Cpus", 4}, {"DISK", 3}, {"memory", 250}}}},
            {"Disk deleted and inserted again with memory first",
             [&] {
                 changed.Delete("disk");
                 changed.Delete("MEMORY");
                 changed.InsertLiteral("Memory", 260LL);
                 changed.InsertLiteral("Disk", 9LL);
             },
             {{{"Cpus", 4}, {"Memory", 260}, {"Disk", 9}}}},
            {"Cpus replaced by an expression",
             [&] {
                 std::unique_ptr<ExprTree> expr = ParseExpr("2 * 3");
                 ASSERT_TRUE(expr);
                 changed.InsertExpr("CPUS", expr.release());
             },
             {{{"Cpus", 6}, {"Memory", 260}, {"Disk", 9}}}},
        };
        const OrderedExpectation between_expected = Expect(machines[1]);
        for (const Change& change : changes) {
            change.act();
            for (int turn = 0; turn < 9; ++turn) {
                for (Lodax* record : {&changed, &between}) {
                    match.SetLeftRecord(job.get());
                    match.SetRightRecord(record);
                    ExpectPair(match, record == &changed ? Expect(change.now) : between_expected,
                               std::string(change.name) + (record == &changed ? "" : " (between)") + " turn " +
                                   std::to_string(turn) + (caching ? " (shared trees)" : ""));
                    match.DetachLeftRecord();
                    match.DetachRightRecord();
                }
            }
        }
    }
    Lodax::SetExpressionCaching(caching_was);
}

// A machine edited while it stays attached: every question after an edit
// reads the machine's entries as they are now, although the questions
// before found its names at other entries, read ahead its entries and
// texts, and kept its side's chases.  The three answers are compared with
// the general evaluation's at every step limit, and with what the values
// give.
TEST(MatchQuestions, EditsOfAnAttachedMachineAreSeenByTheNextQuestion) {
    const char kJob[] =
        "[Memory = 100; Arch = \"x86_64\"; "
        "Requirements = TARGET.Arch == \"X86_64\" && TARGET.Memory >= MY.Memory]";
    const char kMachine[] =
        "[Arch = \"x86_64\"; Memory = 200; Disk = 5; "
        "Requirements = MY.Memory >= TARGET.Memory && Arch == TARGET.arch]";
    struct Edit {
        const char* name;
        std::function<void(Lodax&)> act;
        bool accepts;  // the symmetric question's answer after it
    };
    const Edit edits[] = {
        {"Memory stored over in place, too low", [](Lodax& m) { m.InsertLiteral("Memory", 50LL); }, false},
        {"Memory stored over in place again", [](Lodax& m) { m.InsertLiteral("Memory", 150LL); }, true},
        {"Arch stored over by another text", [](Lodax& m) { m.InsertLiteral("Arch", "ppc64le"); }, false},
        {"Arch stored over by the same text in capitals", [](Lodax& m) { m.InsertLiteral("Arch", "X86_64"); }, true},
        {"MEMORY replaces Memory in its entry", [](Lodax& m) { m.InsertLiteral("MEMORY", 90LL); }, false},
        {"Arch deleted: the last entry moves into its place", [](Lodax& m) { ASSERT_TRUE(m.Delete("arch")); }, false},
        {"arch inserted again, last", [](Lodax& m) { m.InsertLiteral("arch", "x86_64"); }, false},
        {"Memory replaced by an expression", [](Lodax& m) { Insert(m, "Memory", "Disk * 40"); }, true},
        {"Disk stored over: the expression reads it", [](Lodax& m) { m.InsertLiteral("Disk", 2LL); }, false},
        {"Disk stored over again", [](Lodax& m) { m.InsertLiteral("Disk", 4LL); }, true},
        {"Arch replaced by a real", [](Lodax& m) { m.InsertLiteral("Arch", 1.5); }, false},
    };
    const bool caching_was = Lodax::IsExpressionCachingOn();
    for (bool caching : {true, false}) {
        Lodax::SetExpressionCaching(caching);
        std::unique_ptr<Lodax> job = ParseRecord(kJob);
        std::unique_ptr<Lodax> machine = ParseRecord(kMachine);
        // Another machine of the same layout, attached before, so that the
        // match record has learnt where these names lie.
        std::unique_ptr<Lodax> twin = ParseRecord(kMachine);
        ASSERT_TRUE(job && machine && twin);
        MatchLodax match;
        match.SetLeftRecord(job.get());
        match.SetRightRecord(twin.get());
        for (int i = 0; i < 9; ++i) EXPECT_TRUE(match.BothAccept());
        match.DetachRightRecord();
        match.SetRightRecord(machine.get());
        for (const Edit& edit : edits) {
            edit.act(*machine);
            const std::string where = std::string(edit.name) + (caching ? " (shared trees)" : "");
            // Nine questions: the one in eight that learns where names lie too.
            for (int i = 0; i < 9; ++i) EXPECT_EQ(match.BothAccept(), edit.accepts) << where;
            EXPECT_EQ(Answers(match, false), Answers(match, true)) << where;
        }
        match.DetachLeftRecord();
        match.DetachRightRecord();
    }
    Lodax::SetExpressionCaching(caching_was);
}

// The job stays attached while machines come and go, its requirements and
// what they read edited between pairs: each machine's answers follow the
// job as it now stands, as the general evaluation gives them.
TEST(MatchQuestions, EditsOfTheJobStayingAttachedAreSeenByEveryMachine) {
    const char kJob[] =
        "[Memory = 100; Arch = \"x86_64\"; "
        "Requirements = TARGET.Memory >= MY.Memory && TARGET.Arch == MY.Arch]";
    const char* const kMachines[] = {
        "[Arch = \"x86_64\"; Memory = 200; Disk = 5; Requirements = MY.Memory >= TARGET.Memory]",
        "[Arch = \"ppc64le\"; Memory = 400; Disk = 1; Requirements = MY.Memory >= TARGET.Memory]",
        "[Arch = \"x86_64\"; Memory = 60; Disk = 9; Requirements = MY.Memory >= TARGET.Memory]",
    };
    struct Edit {
        const char* name;
        std::function<void(Lodax&)> act;
        bool accepts[3];  // the symmetric question's answer with each machine after it
    };
    const Edit edits[] = {
        {"as parsed", [](Lodax&) {}, {true, false, false}},
        {"Memory stored over", [](Lodax& j) { j.InsertLiteral("Memory", 50LL); }, {true, false, true}},
        {"Requirements with more references",
         [](Lodax& j) {
             Insert(j, "Requirements", "TARGET.Memory >= MY.Memory && TARGET.Disk > 2 && MY.Arch != \"\"");
         },
         {true, false, true}},
        {"Requirements reading an expression of the job",
         [](Lodax& j) {
             Insert(j, "Need", "Memory * 4");
             Insert(j, "Requirements", "TARGET.Memory >= MY.Need || TARGET.Disk == 9");
         },
         {true, true, true}},
        {"the expression read stored over", [](Lodax& j) { Insert(j, "Need", "Memory * 5"); }, {false, true, true}},
        {"Requirements a literal", [](Lodax& j) { j.InsertLiteral("Requirements", false); }, {false, false, false}},
        {"Requirements deleted", [](Lodax& j) { ASSERT_TRUE(j.Delete("Requirements")); }, {false, false, false}},
        {"Requirements one reference",
         [](Lodax& j) { Insert(j, "Requirements", "TARGET.Disk >= 5"); },
         {true, false, true}},
    };
    const bool caching_was = Lodax::IsExpressionCachingOn();
    for (bool caching : {true, false}) {
        Lodax::SetExpressionCaching(caching);
        std::unique_ptr<Lodax> job = ParseRecord(kJob);
        ASSERT_TRUE(job);
        std::vector<std::unique_ptr<Lodax>> machines;
        for (const char* text : kMachines) {
            machines.push_back(ParseRecord(text));
            ASSERT_TRUE(machines.back()) << text;
        }
        MatchLodax match;
        match.SetLeftRecord(job.get());
        for (const Edit& edit : edits) {
            edit.act(*job);
            for (size_t m = 0; m < machines.size(); ++m) {
                const std::string where =
                    std::string(edit.name) + ", machine " + std::to_string(m) + (caching ? " (shared trees)" : "");
                match.SetRightRecord(machines[m].get());
                // Nine questions: the one in eight that learns where names lie too.
                for (int i = 0; i < 9; ++i) EXPECT_EQ(match.BothAccept(), edit.accepts[m]) << where;
                EXPECT_EQ(Answers(match, false), Answers(match, true)) << where;
                match.DetachRightRecord();
            }
        }
        match.DetachLeftRecord();
    }
    Lodax::SetExpressionCaching(caching_was);
}

// A function may change records while a question runs (here the job's
// context record, so that TARGET leads back to the job): what the match
// record vouched for before is not used after the call, whichever side
// the job is on.
MatchLodax* g_match = nullptr;
bool g_retarget_right = false;

bool Retarget(const char*, const ArgumentList&, EvalContext&, Value& result) {
    std::unique_ptr<ExprTree> expr = ParseExpr(g_retarget_right ? ".RIGHT" : ".LEFT");
    Lodax* context = g_retarget_right ? g_match->GetRightContext() : g_match->GetLeftContext();
    result.SetBool(expr && context->InsertExpr("target", expr.release()));
    return true;
}

TEST(MatchQuestions, AFunctionThatChangesAContextIsSeenAfterIt) {
    FunctionCall::RegisterFunction("testRetarget", Retarget);
    std::unique_ptr<Lodax> job =
        ParseRecord("[Req = 10; Requirements = TARGET.Memory == 64 && testRetarget() && TARGET.Req == 10]");
    std::unique_ptr<Lodax> machine = ParseRecord(kQuestionMachine);
    ASSERT_TRUE(job && machine);
    for (bool job_right : {false, true}) {
        for (bool general : {false, true}) {
            MatchLodax match(job_right ? machine.get() : job.get(), job_right ? job.get() : machine.get());
            g_match = &match;
            g_retarget_right = job_right;
            const char* question = job_right ? "leftMatchesRight" : "rightMatchesLeft";
            bool answer = false;
            if (general) {
                answer = GeneralAnswer(match, question);
            } else {
                answer = job_right ? match.LeftMatchesRight() : match.RightMatchesLeft();
            }
            EXPECT_TRUE(answer) << (general ? "general" : "question") << (job_right ? ", job on the right" : "");
            match.DetachLeftRecord();
            match.DetachRightRecord();
        }
    }
}

// Several threads asking one match record at once all get its answer.
TEST(MatchQuestions, ThreadsAskOneMatchRecord) {
    std::unique_ptr<Lodax> job = ParseRecord(kQuestionJob);
    std::unique_ptr<Lodax> machine = ParseRecord(kQuestionMachine);
    ASSERT_TRUE(job && machine);
    MatchLodax match(job.get(), machine.get());
    const bool expected = GeneralAnswer(match, "symmetricMatch");
    EXPECT_TRUE(expected);
    const int kThreads = 4;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 2000; ++round) {
                if (match.BothAccept() != expected) ++wrong[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    match.DetachLeftRecord();
    match.DetachRightRecord();
}

// Every change of a record's attributes or chained parent moves its change
// count; what only reads it does not.
TEST(MatchQuestions, ChangeCountMovesWithEveryChange) {
    std::unique_ptr<Lodax> parent = ParseRecord("[P = 1; Q = 2]");
    ASSERT_TRUE(parent);
    struct Row {
        const char* name;
        std::function<void(Lodax&)> act;
        bool changes;
    };
    const Row rows[] = {
        {"InsertExpr", [](Lodax& r) { Insert(r, "New", "1 + 2"); }, true},
        {"InsertExpr over a name", [](Lodax& r) { Insert(r, "a", "3"); }, true},
        {"InsertExpr of a moved name", [](Lodax& r) { r.InsertExpr(std::string("Moved"), ParseExpr("4").release()); },
         true},
        {"InsertLiteral", [](Lodax& r) { r.InsertLiteral("a", 5LL); }, true},
        {"InsertLiteral of a text", [](Lodax& r) { r.InsertLiteral("t", "x", 1); }, true},
        {"InsertWithoutScope", [](Lodax& r) { r.InsertWithoutScope("w", ParseExpr("6").release()); }, true},
        {"Delete", [](Lodax& r) { r.Delete("a"); }, true},
        {"Remove", [](Lodax& r) { delete r.Remove("b"); }, true},
        {"Clear", [](Lodax& r) { r.Clear(); }, true},
        {"ChainToParent", [&](Lodax& r) { r.ChainToParent(parent.get()); }, true},
        {"DetachChain", [](Lodax& r) { r.DetachChain(); }, true},
        {"FindAttr for writing", [](Lodax& r) { r.FindAttr("a"); }, true},
        {"Update", [&](Lodax& r) { r.UpdateFromChain(*parent); }, true},
        {"Lookup", [](Lodax& r) { r.Lookup("a"); }, false},
        {"EvalAttribute",
         [](Lodax& r) {
             Value v;
             r.EvalAttribute("a", v);
         },
         false},
        {"MarkDirty", [](Lodax& r) { r.MarkDirty("a"); }, false},
    };
    for (const Row& row : rows) {
        std::unique_ptr<Lodax> record = ParseRecord("[a = 1; b = 2]");
        ASSERT_TRUE(record);
        const uint32_t before = record->ChangeCount();
        row.act(*record);
        EXPECT_EQ(record->ChangeCount() != before, row.changes) << row.name;
    }
}

}  // namespace
}  // namespace lodax
