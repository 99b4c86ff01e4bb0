// libFuzzer target for the match record's quick questions: a job and a run
// of machines, built from pools of names and expression texts, are matched
// in turn by one match record, as matching a job against a pool does (where
// one machine's names lay is tried first in the next, sides are read ahead,
// the questions run their compiled forms in place).  Every answer must be
// the one the same question gives when evaluated the general way in the
// same match record with compiling off; with edits, the machine is changed
// while it stays attached and asked again.
//
// The first byte chooses the modes: bit 0 the old semantics, bit 1
// expression caching, bit 2 the job on the right, bit 3 a step limit of
// (second byte) + 1, bit 4 an edit after each machine's first questions,
// bit 5 the job detached after each machine too (else it stays attached and
// is attached again, as the same record, for the next).
// Then come the records, the job first: a byte b below 0xF0 adds the
// attribute kNames[b % size] with the text the next byte picks from kTexts;
// any other byte ends the record.  An edit takes two bytes: a name and a
// text (the text's byte at 0xF0 or more deletes the name instead).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lodax/compiled_expr.h"
#include "lodax/expr_tree.h"
#include "lodax/library_state.h"
#include "lodax/lodax.h"
#include "lodax/match_lodax.h"
#include "lodax/parser.h"
#include "lodax/unparser.h"
#include "lodax/value.h"
#include "../lodax/match_answer.h"

namespace {

// Names the requirements read, in several cases, the scope words among them.
const char* const kNames[] = {
    "Memory",
    "memory",
    "MEMORY",
    "Disk",
    "Cpus",
    "Arch",
    "OpSys",
    "Owner",
    "Start",
    "START",
    "Req",
    "Nested",
    "Back",
    "Rank",
    "TARGET",
    "my",
    "Other",
    "ad",
    "LEFT",
    "right",
    "Requirements",
    "requirements",
    "FileSystemDomain",
    "HasFileTransfer",
};

// Expression texts: literals of every kind, references through every scope
// word, nested records, and requirements of the usual shapes.
const char* const kTexts[] = {
    "64",
    "1024",
    "2.5",
    "-3",
    "true",
    "false",
    "undefined",
    "error",
    "\"x86_64\"",
    "\"LINUX\"",
    "\"linux\"",
    "\"a\"",
    "{1, 2}",
    "[Inner = 7; Req = 3]",
    "[Memory = 99]",
    "1 / 0",
    "TARGET.Memory",
    "MY.Disk",
    "other.Disk > 1",
    "ad.Req == 10",
    "target.Nested.Inner",
    "target.Nested.Inner == 7",
    "LEFT.Memory",
    "RIGHT.Disk",
    "Start",
    "START && TARGET.Req <= MY.Cpus && TARGET.Memory <= MY.Memory",
    "TARGET.Req <= MY.Memory && Target.Owner == \"a\" && MY.Disk == 5",
    "(MY.Memory < 65536) || (TARGET.Memory * 4 >= MY.Memory)",
    "(TARGET.Arch == \"x86_64\") && (TARGET.OpSys == \"LINUX\") && (TARGET.Disk >= Disk)",
    "(TARGET.FileSystemDomain == MY.FileSystemDomain) || (TARGET.HasFileTransfer is true)",
    "TARGET.Memory >= MY.Req && my.Owner == \"a\" && other.Disk > 1",
    "isUndefined(TARGET.Cpus) || TARGET.Cpus > 1",
    "strcat(MY.Arch, \"_\") == \"x86_64_\"",
    "TARGET.Requirements",
    "MY.Requirements && true",
    "Back",
    "target.Req",
    "Memory + Disk",
    "TARGET.Memory =?= MY.Memory",
    "TARGET.Owner =!= undefined",
};

const size_t kNameCount = sizeof kNames / sizeof kNames[0];
const size_t kTextCount = sizeof kTexts / sizeof kTexts[0];
const size_t kMostMachines = 24;

class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Done() const { return at_ >= size_; }
    uint8_t Next() { return at_ < size_ ? data_[at_++] : 0xFF; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

std::unique_ptr<lodax::ExprTree> parse_text(const char* text) {
    lodax::LodaxParser parser;
    return std::unique_ptr<lodax::ExprTree>(parser.ParseExpressionText(text, true));
}

// One record's attributes from the bytes, up to the byte that ends it.
std::unique_ptr<lodax::Lodax> make_record(Bytes& bytes) {
    auto record = std::make_unique<lodax::Lodax>();
    for (uint8_t b = bytes.Next(); b < 0xF0; b = bytes.Next()) {
        std::unique_ptr<lodax::ExprTree> expr = parse_text(kTexts[bytes.Next() % kTextCount]);
        if (expr && record->InsertExpr(kNames[b % kNameCount], expr.get())) expr.release();
    }
    return record;
}

void edit_record(lodax::Lodax& record, Bytes& bytes) {
    const char* name = kNames[bytes.Next() % kNameCount];
    const uint8_t text = bytes.Next();
    if (text >= 0xF0) {
        record.Delete(name);
        return;
    }
    std::unique_ptr<lodax::ExprTree> expr = parse_text(kTexts[text % kTextCount]);
    if (expr && record.InsertExpr(name, expr.get())) expr.release();
}

// The three answers as "LRS" letters, the quick way or the general way.
std::string answers(lodax::MatchLodax& match, bool general) {
    if (!general) {
        std::string out;
        out += match.LeftMatchesRight() ? '1' : '0';
        out += match.RightMatchesLeft() ? '1' : '0';
        out += match.BothAccept() ? '1' : '0';
        return out;
    }
    lodax::SetExpressionCompiling(false);
    std::string out;
    out += lodax_test::GeneralAnswer(match, "leftMatchesRight") ? '1' : '0';
    out += lodax_test::GeneralAnswer(match, "rightMatchesLeft") ? '1' : '0';
    out += lodax_test::GeneralAnswer(match, "symmetricMatch") ? '1' : '0';
    lodax::SetExpressionCompiling(true);
    return out;
}

void check_match(lodax::MatchLodax& match, const lodax::Lodax& job, const lodax::Lodax& machine, const char* when) {
    const std::string quick = answers(match, false);
    const std::string general = answers(match, true);
    if (quick == general) return;
    std::string job_text;
    std::string machine_text;
    lodax::LodaxUnParser printer;
    printer.Print(job_text, &job);
    printer.Print(machine_text, &machine);
    std::fprintf(stderr, "lodax_match_fuzz: %s: quick answers %s, general %s\n  job %s\n  machine %s\n", when,
                 quick.c_str(), general.c_str(), job_text.c_str(), machine_text.c_str());
    std::fflush(stderr);
    abort();
}

// The process-wide switches as this input wants them, put back after.
class Modes {
public:
    explicit Modes(Bytes& bytes)
        : old_semantics_(lodax::OldRecordSemantics()),
          caching_(lodax::ExpressionCachingSwitch()),
          steps_(lodax::EvaluationStepLimit()) {
        const uint8_t modes = bytes.Next();
        const uint8_t limit = bytes.Next();
        lodax::SetOldRecordSemantics((modes & 1) != 0);
        lodax::SetExpressionCachingSwitch((modes & 2) != 0);
        job_on_right = (modes & 4) != 0;
        if ((modes & 8) != 0) lodax::SetEvaluationStepLimit(limit + 1);
        edits = (modes & 16) != 0;
        detach_job = (modes & 32) != 0;
    }
    ~Modes() {
        lodax::SetOldRecordSemantics(old_semantics_);
        lodax::SetExpressionCachingSwitch(caching_);
        lodax::SetEvaluationStepLimit(steps_);
        lodax::SetExpressionCompiling(true);
    }
    Modes(const Modes&) = delete;
    Modes& operator=(const Modes&) = delete;

    bool job_on_right = false;
    bool edits = false;
    bool detach_job = false;

private:
    bool old_semantics_;
    bool caching_;
    long long steps_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes bytes(data, size);
    Modes modes(bytes);
    std::unique_ptr<lodax::Lodax> job = make_record(bytes);
    std::vector<std::unique_ptr<lodax::Lodax>> machines;
    while (!bytes.Done() && machines.size() < kMostMachines) machines.push_back(make_record(bytes));

    lodax::MatchLodax match;
    const bool job_right = modes.job_on_right;
    for (auto& machine : machines) {
        if (job_right) {
            match.SetRightRecord(job.get());
            match.SetLeftRecord(machine.get());
        } else {
            match.SetLeftRecord(job.get());
            match.SetRightRecord(machine.get());
        }
        check_match(match, *job, *machine, "attached");
        if (modes.edits) {
            edit_record(*machine, bytes);
            check_match(match, *job, *machine, "after an edit of the attached machine");
        }
        if (job_right || modes.detach_job) match.DetachLeftRecord();
        if (!job_right || modes.detach_job) match.DetachRightRecord();
    }
    // What is still attached: the job, or the empty records the match
    // record began with (its own until detached, the caller's after).
    for (lodax::Lodax* left : {match.DetachLeftRecord(), match.DetachRightRecord()}) {
        if (left != job.get()) delete left;
    }
    return 0;
}
