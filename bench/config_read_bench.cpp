// Speed of reading a whole configuration and of the typed lookups that run
// against it.  The tree is what a mid-sized site holds: a global file with
// about 400 entries that includes two more files and applies 10 metaknobs,
// and a local directory of 6 files with 100 entries each; the reading adds
// the detected values, about 1000 entries in all.  Built in a temporary
// directory with the global file named by VARKEL_CONFIG.
//
// Beside it, the growth of a load with the configuration's size: one file
// of 2,000, 20,000 or 200,000 settings read whole (BM_LoadSettings; the time per
// setting should not grow with their number), and the reference for it, a
// plain reader that takes the same file's "NAME = value" lines into a
// std::map (BM_PlainMapReader).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "varkel_utils/config/config_reader.h"
#include "varkel_utils/config/macro_set.h"
#include "varkel_utils/config/param_info.h"

namespace {

const char* const kKnobs[] = {
    "POLICY : ALWAYS_RUN_JOBS",
    "POLICY : DESKTOP",
    "POLICY : HOLD_IF_CPUS_EXCEEDED",
    "POLICY : HOLD_IF_MEMORY_EXCEEDED",
    "POLICY : PREEMPT_IF_CPUS_EXCEEDED",
    "POLICY : PREEMPT_IF_MEMORY_EXCEEDED",
    "FEATURE : GPUs",
    "FEATURE : PartitionableSlot",
    "ROLE : Execute",
    "FEATURE : VMWARE",
};

void write_entries(std::ofstream& out, const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) {
        switch (i % 4) {
            case 0: out << prefix << i << " = " << i * 37 << "\n"; break;
            case 1: out << prefix << i << " = $(" << prefix << (i - 1) << ") + 1\n"; break;
            case 2: out << prefix << i << " = /var/lib/site/" << prefix << i << "\n"; break;
            default: out << prefix << i << " = " << (i % 8 == 3 ? "true" : "false") << "\n"; break;
        }
    }
}

struct Tree {
    std::string root;
    std::vector<std::string> int_names, bool_names, string_names;

    Tree() {
        char templ[] = "/tmp/varkel_bench_XXXXXX";
        root = mkdtemp(templ);
        std::filesystem::create_directories(root + "/config.d");
        for (int f = 0; f < 2; ++f) {
            std::ofstream inc(root + "/include" + std::to_string(f) + ".conf");
            write_entries(inc, "INCLUDED" + std::to_string(f) + "_", 50);
        }
        std::ofstream global(root + "/varkel_config");
        global << "LOCAL_CONFIG_DIR = " << root << "/config.d\nLOG = " << root << "\n";
        for (int f = 0; f < 2; ++f) global << "include : " << root << "/include" << f << ".conf\n";
        for (const char* knob : kKnobs) global << "use " << knob << "\n";
        write_entries(global, "SITE_", 300);
        for (int f = 0; f < 6; ++f) {
            std::ofstream local(root + "/config.d/" + std::to_string(10 + f) + "-local.conf");
            write_entries(local, "LOCAL" + std::to_string(f) + "_", 100);
        }
        for (int i = 0; i < 300; i += 4) int_names.push_back("SITE_" + std::to_string(i));
        for (int i = 3; i < 300; i += 4) bool_names.push_back("SITE_" + std::to_string(i));
        for (int i = 2; i < 300; i += 4) string_names.push_back("SITE_" + std::to_string(i));
        setenv("VARKEL_CONFIG", (root + "/varkel_config").c_str(), 1);
    }
    ~Tree() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

Tree& tree() {
    static Tree t;
    return t;
}

void BM_LoadConfig(benchmark::State& state) {
    tree();
    for (auto _ : state) {
        if (!load_config_ex(CONFIG_NO_EXIT | CONFIG_KEEP_META)) {
            state.SkipWithError("the configuration did not read");
            return;
        }
    }
    state.counters["entries"] = config_macro_set().size;
}
BENCHMARK(BM_LoadConfig)->Unit(benchmark::kMillisecond);

void loaded() {
    static const bool ok = [] {
        tree();
        return load_config_ex(CONFIG_NO_EXIT | CONFIG_KEEP_META);
    }();
    (void)ok;
}

void BM_ParamGetInt(benchmark::State& state) {
    loaded();
    const std::vector<std::string>& names = tree().int_names;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(param_get_int(names[i].c_str(), 0));
        i = (i + 1) % names.size();
    }
}
BENCHMARK(BM_ParamGetInt);

void BM_ParamGetBool(benchmark::State& state) {
    loaded();
    const std::vector<std::string>& names = tree().bool_names;
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(param_get_bool(names[i].c_str(), false, false));
        i = (i + 1) % names.size();
    }
}
BENCHMARK(BM_ParamGetBool);

void BM_ParamGetString(benchmark::State& state) {
    loaded();
    const std::vector<std::string>& names = tree().string_names;
    size_t i = 0;
    for (auto _ : state) {
        char* v = param_get_string(names[i].c_str());
        benchmark::DoNotOptimize(v);
        free(v);
        i = (i + 1) % names.size();
    }
}
BENCHMARK(BM_ParamGetString);

// A name answered by its compiled default.
void BM_ParamGetDefault(benchmark::State& state) {
    loaded();
    for (auto _ : state) benchmark::DoNotOptimize(param_get_int("MAX_JOBS_RUNNING", 0));
}
BENCHMARK(BM_ParamGetDefault);

// A single file of count settings, made once per count.
const std::string& settings_file(int count) {
    static std::map<int, std::string> files;
    std::string& path = files[count];
    if (path.empty()) {
        path = tree().root + "/settings" + std::to_string(count) + ".conf";
        std::ofstream out(path);
        write_entries(out, "SETTING_", count);
    }
    return path;
}

// Reads while VARKEL_CONFIG names the file, then names the tree's file again.
struct ConfigFileScope {
    explicit ConfigFileScope(const std::string& path) { setenv("VARKEL_CONFIG", path.c_str(), 1); }
    ~ConfigFileScope() { setenv("VARKEL_CONFIG", (tree().root + "/varkel_config").c_str(), 1); }
};

void BM_LoadSettings(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    ConfigFileScope scope(settings_file(count));
    for (auto _ : state) {
        if (!load_config_ex(CONFIG_NO_EXIT | CONFIG_KEEP_META)) {
            state.SkipWithError("the configuration did not read");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["entries"] = config_macro_set().size;
}
BENCHMARK(BM_LoadSettings)->Arg(2000)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

std::string trimmed(const std::string& text, size_t from, size_t to) {
    while (from < to && (text[from] == ' ' || text[from] == '\t')) ++from;
    while (to > from && (text[to - 1] == ' ' || text[to - 1] == '\t' || text[to - 1] == '\r')) --to;
    return text.substr(from, to - from);
}

// The reference: the "NAME = value" lines of the same file into a map.
void BM_PlainMapReader(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::string& path = settings_file(count);
    size_t entries = 0;
    for (auto _ : state) {
        std::map<std::string, std::string> settings;
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            size_t eq = line.find('=');
            if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
            settings[trimmed(line, 0, eq)] = trimmed(line, eq + 1, line.size());
        }
        entries = settings.size();
        benchmark::DoNotOptimize(entries);
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_PlainMapReader)->Arg(2000)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
