// Evaluation speed of the expression language: a typical requirements
// expression and a rank expression, parsed once and evaluated many times in
// a machine record of realistic size; plus flattening of the requirements
// against a record that lacks some of the names; and a requirements
// expression that lists 10,000 allowed machines as a chain of ||, against
// the same test as a list membership.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "lodax/lodax.h"
#include "lodax/parser.h"
#include "lodax/value.h"

namespace {

// The record also carries the request side's attributes (RequestMemory, RequestDisk, RequestCpus,
// ImageSize, Owner, AcctGroup), so kRequirements and kRank find all their names here and need no
// second record. Removing one would leave a term undefined and change what is measured.
const char kMachine[] = R"([
  MyType = "Machine"; TargetType = "Job";
  Name = "slot1@exec-042.pool.example"; Machine = "exec-042.pool.example";
  Arch = "X86_64"; OpSys = "WINDOWS"; OsRelease = 1001; OpSysAndVer = "WINDOWS1001";
  Memory = 15872; Disk = 183451290; Cpus = 4; MachineCpus = 16; IntScore = 28437; FloatScore = 3211944;
  MachineLoad = 0.12; VarkelLoadAvg = 0.0; TotalVarkelLoadAvg = 0.47; InputIdle = 5243;
  DisplayIdle = 5243; State = "Unclaimed"; Phase = "Idle"; ActivitySince = 1700000000;
  Start = true; HasVM = false; HasFileTransfer = true; HasJava = true; RuntimeRelease = "17.0.2";
  Rank = 0.0; CurrentScore = 0.0; CanWake = false; ShareKind = "Partitionable";
  ShareWeight = Cpus; DetectedMemory = 65536; DetectedCpus = 16; ProcessCount = 3;
  AccountDomain = "pool.example"; FileSystemDomain = "pool.example"; HasEncryptExecuteDirectory = true;
  TotalDisk = 733805160; TotalMemory = 63488; ShareCount = 5; AddressSpace = 134217728;
  RequestMemory = 2048; RequestDisk = 1048576; RequestCpus = 1; ImageSize = 350000;
  Owner = "alice"; AcctGroup = "physics"; JobPrio = 5; NiceUser = false;
])";

// Each && operand holds for kMachine, so none ends the chain early: InputIdle 5243 exceeds 15 * 60
// = 900, and (63488 - 15872) * 1024 = 48758784 is at least ImageSize 350000. Arch is "X86_64" in
// the record and "x86_64" here, so the match depends on == ignoring case. =?= and =!= give true or
// false even when an operand is undefined.
const char kRequirements[] =
    "(Arch == \"x86_64\") && (OpSys == \"WINDOWS\") && (Memory >= RequestMemory) && "
    "(Disk >= RequestDisk) && (Cpus >= RequestCpus) && (InputIdle > 15 * 60) && "
    "(MachineLoad < 0.3 || State =?= \"Unclaimed\") && (HasFileTransfer =?= true) && "
    "(Phase =!= \"Busy\") && ((TotalMemory - Memory) * 1024 >= ImageSize)";

// Mixes booleans used as numbers, an integer division, a real division (3211944 / 100000.0 =
// 32.11944) and a conditional. The real terms make the sum a real, the type BM_EvalRank reads out.
const char kRank[] =
    "(Owner == \"alice\") * 10 + (AcctGroup == \"physics\") * 5 + IntScore / 1000 + "
    "FloatScore / 100000.0 - MachineLoad * 10 + (HasJava ? 2 : 0)";

// Owns the parsed trees; a pointer left null means its text did not parse.
struct Fixture {
    std::unique_ptr<lodax::Lodax> machine;
    std::unique_ptr<lodax::ExprTree> requirements;
    std::unique_ptr<lodax::ExprTree> rank;
    Fixture() {
        lodax::LodaxParser parser;
        machine.reset(parser.ParseRecordText(kMachine, true));
        requirements.reset(parser.ParseExpressionText(kRequirements, true));
        rank.reset(parser.ParseExpressionText(kRank, true));
    }
};

// Parsed on first use and then shared by the benchmarks that call this, so a benchmark must leave
// the trees unchanged or it alters what later ones measure.
Fixture& shared_fixture() {
    static Fixture fixture;
    return fixture;
}

void BM_EvalRequirements(benchmark::State& state) {
    Fixture& f = shared_fixture();
    if (!f.machine || !f.requirements) {
        state.SkipWithError("parse failed");
        return;
    }
    lodax::Value v;
    bool matched = false;
    for (auto _ : state) {
        f.machine->EvalExpression(f.requirements.get(), v);
        benchmark::DoNotOptimize(v.IsBooleanValue(matched));
    }
    // Guards against timing an evaluation that gives false, undefined or an error, which could
    // finish sooner than a full match.
    if (!matched) state.SkipWithError("requirements did not match the machine");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvalRequirements);

void BM_EvalRank(benchmark::State& state) {
    Fixture& f = shared_fixture();
    lodax::Value v;
    double rank = 0;
    for (auto _ : state) {
        f.machine->EvalExpression(f.rank.get(), v);
        benchmark::DoNotOptimize(v.IsRealValue(rank));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvalRank);

// Starts from the text in each iteration, so its time over BM_EvalRequirements is roughly the cost
// of parsing.
void BM_ParseAndEvalRequirements(benchmark::State& state) {
    Fixture& f = shared_fixture();
    lodax::Value v;
    for (auto _ : state) {
        f.machine->EvalExpressionText(kRequirements, v);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseAndEvalRequirements);

void BM_FlattenRequirementsPartly(benchmark::State& state) {
    // A record with only the machine's static facts: the rest stays residual.
    lodax::LodaxParser parser;
    // RequestMemory, InputIdle and others are absent, so Memory >= RequestMemory stays undecided
    // although its left side is known, while the Arch and OpSys tests can be settled.
    std::unique_ptr<lodax::Lodax> facts(parser.ParseRecordText(
        "[ Arch = \"X86_64\"; OpSys = \"WINDOWS\"; Memory = 15872; Disk = 183451290; Cpus = 4 ]"));
    Fixture& f = shared_fixture();
    lodax::Value v;
    for (auto _ : state) {
        // Reset each time so that the delete below is harmless when flattening leaves no tree. The
        // caller owns the residual, and freeing it is part of the measured time.
        lodax::ExprTree* residual = nullptr;
        facts->FlattenExpr(f.requirements.get(), v, residual);
        delete residual;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FlattenRequirementsPartly);

}  // namespace

// A requirements list of every allowed machine, as a pool's tooling
// writes it, and the same as a membership test; the machine asking is the
// last one listed, so every term is tried.
const int kListedMachines = 10000;

// Gives Machine == "m0" || Machine == "m1" and so on: 10000 comparisons joined by 9999 operators.
std::string machine_chain_text() {
    std::string text;
    for (int i = 0; i < kListedMachines; ++i) {
        if (i) text += " || ";
        text += "Machine == \"m" + std::to_string(i) + "\"";
    }
    return text;
}

// Gives member(Machine, {"m0", "m1", ...}), with the same names in the same order as the chain.
std::string machine_member_text() {
    std::string text = "member(Machine, {";
    for (int i = 0; i < kListedMachines; ++i) {
        if (i) text += ", ";
        text += "\"m" + std::to_string(i) + "\"";
    }
    return text + "})";
}

// Both forms run through this one loop against the same one-attribute record, so only the
// expression differs. Parsing is done before the loop and is not timed.
void eval_listed_machines(benchmark::State& state, const std::string& requirements) {
    lodax::LodaxParser parser;
    // Numbering starts at 0, so the last listed name is m9999; m10000 would match nothing and trip
    // the check after the loop.
    const std::string machine_text = "[Machine = \"m" + std::to_string(kListedMachines - 1) + "\"]";
    std::unique_ptr<lodax::Lodax> machine(parser.ParseRecordText(machine_text, true));
    std::unique_ptr<lodax::ExprTree> tree(parser.ParseExpressionText(requirements, true));
    if (!machine || !tree) {
        state.SkipWithError("parse failed");
        return;
    }
    lodax::Value v;
    bool matched = false;
    for (auto _ : state) {
        machine->EvalExpression(tree.get(), v);
        benchmark::DoNotOptimize(v.IsBooleanValue(matched));
    }
    if (!matched) state.SkipWithError("requirements did not match the machine");
    state.SetItemsProcessed(state.iterations());
}

// The text is built before the timed loop, again on each call, since the library may call a
// benchmark several times while settling its iteration count.
void BM_EvalMachineChain10000(benchmark::State& state) { eval_listed_machines(state, machine_chain_text()); }
BENCHMARK(BM_EvalMachineChain10000);

void BM_EvalMachineMember10000(benchmark::State& state) { eval_listed_machines(state, machine_member_text()); }
BENCHMARK(BM_EvalMachineMember10000);

BENCHMARK_MAIN();
