// Matches per second of one job record against 10 000 machine records:
// each match attaches the job as LEFT and a machine as RIGHT, asks the
// symmetric question and detaches both, as the record layer does for every
// requirements test.  Run with the requirements as written and with both
// sides optimised beforehand.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "lodax/lodax.h"
#include "lodax/match_lodax.h"
#include "lodax/parser.h"

namespace {

// Parses one job and a pool of machines from text, then times full passes of the job over the
// pool. make_pool does the parsing and, when asked, the optimising before the timed loop begins,
// so match_pool measures matching alone. The two benchmarks run the same loop over the same texts
// and differ only in that flag.
const int kMachines = 10000;

const char kJob[] =
    "[Owner = \"alice\"; ImageSize = 2048; RequestCpus = 2; Department = \"physics\";"
    " Requirements = target.Arch == \"X86_64\" && target.OpSys == \"LINUX\" &&"
    " target.Memory >= my.ImageSize / 1024 && target.Cpus >= RequestCpus &&"
    " member(target.Site, {\"north\", \"south\", \"east\"});"
    " Rank = target.Memory + target.Cpus * 100]";

std::string machine_text(int i) {
    static const char* const sites[] = {"north", "south", "east", "west"};
    // The remainders spread the values so that both outcomes occur. Of the job's conditions, OpSys
    // fails when i % 5 is 0, Cpus when i % 8 is 0 (1 is below 2) and Site when i % 4 is 3; Memory
    // is at least 512 and needs only 2048 / 1024 = 2. That leaves 20 of every 40 machines, or 5000
    // of the 10000.
    return "[Name = \"slot" + std::to_string(i) + "\"; Arch = \"X86_64\"; OpSys = \"" + (i % 5 ? "LINUX" : "WINDOWS") +
           "\"; Memory = " + std::to_string(512 * (1 + i % 16)) + "; Cpus = " + std::to_string(1 + i % 8) +
           "; Site = \"" + sites[i % 4] +
           "\"; Requirements = other.Owner != \"mallory\" && regexp(\"^phy\", other.Department)"
           " && other.ImageSize < 1000000; Rank = 0]";
}

struct Pool {
    std::unique_ptr<lodax::Lodax> job;
    std::vector<std::unique_ptr<lodax::Lodax>> machines;
};

Pool make_pool(bool optimise) {
    Pool pool;
    lodax::LodaxParser parser;
    pool.job.reset(parser.ParseRecordText(kJob, true));
    if (optimise) lodax::MatchLodax::OptimizeLeftForMatching(pool.job.get(), nullptr);
    for (int i = 0; i < kMachines; ++i) {
        pool.machines.emplace_back(parser.ParseRecordText(machine_text(i), true));
        if (optimise) lodax::MatchLodax::OptimizeRightForMatching(pool.machines.back().get(), nullptr);
    }
    return pool;
}

void match_pool(benchmark::State& state, bool optimise) {
    Pool pool = make_pool(optimise);
    // Declared after the pool, so it is destroyed before the records that were attached to it.
    lodax::MatchLodax match;
    long long accepted = 0;
    for (auto _ : state) {
        for (auto& machine : pool.machines) {
            match.SetLeftRecord(pool.job.get());
            match.SetRightRecord(machine.get());
            accepted += match.BothAccept();
            // Detaching both sides leaves the pool as owner of the records before the next pair is
            // attached.
            match.DetachLeftRecord();
            match.DetachRightRecord();
        }
    }
    benchmark::DoNotOptimize(accepted);
    state.SetItemsProcessed(state.iterations() * kMachines);
    // An average per pass does not depend on the iteration count, so the two benchmarks can be
    // compared by it.
    state.counters["accepted"] = static_cast<double>(accepted) / state.iterations();
}

void BM_MatchJobAgainstMachines(benchmark::State& state) { match_pool(state, false); }
void BM_MatchJobAgainstMachinesOptimised(benchmark::State& state) { match_pool(state, true); }

BENCHMARK(BM_MatchJobAgainstMachines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MatchJobAgainstMachinesOptimised)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
