// Speed of macro expansion, which every configuration lookup goes through:
// a value with 20 nested references (each level's value refers to the
// next), a typical path-building value, and a value with functions, in
// both engines; plus the typed value readers' literal and expression forms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "varkel_utils/config/config_value_parsers.h"
#include "varkel_utils/config/macro_expand.h"
#include "varkel_utils/log/error_stack.h"

namespace {

// Times two ways of expanding the same kind of text, one returning a new string and one rewriting
// a std::string, and then the parsing of a number given as a literal or as arithmetic. The
// expansion benchmarks share one macro set, built on first use, and differ only in the text they
// pass to expand_main or expand_in_place. The parsing benchmarks do not touch that set.
const int kNesting = 20;

struct Fixture {
    MacroSet set;
    ErrorStack errors;
    MacroEvalContext ctx{};
    Fixture() {
        // The set keeps a pointer to a member of this same object, so a copied or moved fixture
        // would still report to the old one.
        set.errors = &errors;
        define("LEVEL" + std::to_string(kNesting), "bottom");
        // LEVEL0 becomes <$(LEVEL1)> and so on up to LEVEL19, which refers to LEVEL20, the plain
        // word bottom. Expanding $(LEVEL0) therefore gives 20 opening brackets, bottom and 20
        // closing ones, 46 characters.
        for (int level = kNesting - 1; level >= 0; --level) {
            define("LEVEL" + std::to_string(level), "<$(LEVEL" + std::to_string(level + 1) + ")>");
        }
        define("RELEASE_DIR", "/opt/varkel");
        define("LOCAL_DIR", "/var/lib/varkel");
        define("LOG", "$(LOCAL_DIR)/log");
        define("SPOOL", "$(LOCAL_DIR)/spool");
        define("BIN", "$(RELEASE_DIR)/bin");
        define("MEMORY", "4096");
        define("SLOTS", "a, b, c, d");
        // Comes after the last define, so that no name is left in the unsorted tail, where a
        // lookup is a linear scan.
        macro_set_sort(set);
    }
    void define(const std::string& name, const std::string& value) {
        macro_insert(name.c_str(), value.c_str(), set, kDetectedMacroSource, ctx);
    }
};

Fixture& shared_fixture() {
    static Fixture* f = new Fixture();
    return *f;
}

void expand_main(benchmark::State& state, const char* text) {
    Fixture& f = shared_fixture();
    for (auto _ : state) {
        char* out = macro_expand(text, f.set, f.ctx);
        benchmark::DoNotOptimize(out);
        // The caller owns the returned string, so each timed pass includes its release.
        free(out);
    }
    state.SetItemsProcessed(state.iterations());
}

void expand_in_place(benchmark::State& state, const char* text) {
    Fixture& f = shared_fixture();
    std::string work;
    for (auto _ : state) {
        // The expansion overwrites work, so the text must be put back on each pass or later passes
        // would find nothing left to expand. The copy is timed too, but the string's capacity is
        // reused.
        work = text;
        macro_expand_in_place(work, 0, f.set, f.ctx);
        benchmark::DoNotOptimize(work.data());
    }
    state.SetItemsProcessed(state.iterations());
}

const char kNested[] = "$(LEVEL0)";
const char kPaths[] = "$(LOG)/$(BIN)/tool --spool $(SPOOL) --mem $(MEMORY)";
const char kFunctions[] = "$INT(MEMORY,%08d) $CHOICE(2,SLOTS) $Fpb($(BIN)/tool.exe) $SUBSTR(LOCAL_DIR,-6)";

void BM_MainNested20(benchmark::State& state) { expand_main(state, kNested); }
BENCHMARK(BM_MainNested20);
void BM_InPlaceNested20(benchmark::State& state) { expand_in_place(state, kNested); }
BENCHMARK(BM_InPlaceNested20);
void BM_MainPaths(benchmark::State& state) { expand_main(state, kPaths); }
BENCHMARK(BM_MainPaths);
void BM_MainFunctions(benchmark::State& state) { expand_main(state, kFunctions); }
BENCHMARK(BM_MainFunctions);
// With no $ in the text, this is the base cost of a call that has nothing to replace.
void BM_MainNoReferences(benchmark::State& state) { expand_main(state, "/var/lib/varkel/spool/job_queue.log"); }
BENCHMARK(BM_MainNoReferences);

void BM_ParseLongLiteral(benchmark::State& state) {
    long long value = 0;
    for (auto _ : state) {
        parse_config_long("9618", value, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseLongLiteral);

void BM_ParseLongExpression(benchmark::State& state) {
    long long value = 0;
    for (auto _ : state) {
        parse_config_long("9 * 1024", value, nullptr, nullptr, nullptr);
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseLongExpression);

}  // namespace

BENCHMARK_MAIN();
