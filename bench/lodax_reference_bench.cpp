// The like-for-like figures that are set beside the reference programs of
// the shared benchmark corpus: symmetric match pairs/s, native-text parse
// records/s (freeing each record, and keeping all alive), JSON reader MB/s,
// and the bytes the heap holds per parsed machine record, beside what
// nlohmann::json's DOM of the same records holds (when built with it).
//
// usage: lodax_reference_bench CORPUS_DIR [CORPUS_500_DIR] [--runs N] [--match-only]
//                              [--parse-only] [--cache off|on|both]
//
// --match-only leaves out the parse and JSON figures (for profiling the
// match loop alone); --parse-only leaves out the match and JSON figures.
//
// Matching is measured with the expression cache off, the library's default
// for a program that loads no configuration ("lodax-match-cache-off"), and
// with it on, as a program that reads the configuration has it by default
// (ENABLE_LODAX_CACHING; "lodax-match-cache-on"): the machines then share
// one tree per distinct expression text.  --cache off or --cache on measures
// one of the two only.  The parse and JSON figures keep the library's own
// default (off); the memory figure is given both ways ("lodax-memory" off,
// "lodax-memory-shared" on).
//
// Each line printed has the form "<name> <what> ... median_<unit>=<number>
// ... wall_<unit>=<number>", which the corpus's run_all.sh summarises
// beside its references.  Every figure repeats its operation until a run
// lasts at least 0.25 s of processor time, then takes the median of the
// runs, on one thread, from memory.  median_ counts the process's processor
// time, as every reference program does; wall_ is the median of the same
// runs by the wall clock, shown beside it.  The match figures check the
// number of matches against the corpus's expected.json and stop with an
// error when it differs, so a fast wrong answer is never reported.
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lodax/json_reader.h"
#include "lodax/lodax.h"
#include "lodax/match_lodax.h"
#include "lodax/parser.h"

#ifdef VARKEL_BENCH_JSON_DOM
#include <nlohmann/json.hpp>
#endif

namespace {

int g_runs = 7;
bool g_match_only = false;
bool g_parse_only = false;
bool g_cache_off = true;
bool g_cache_on = true;

// Sets the expression caching switch for its lifetime.
class CachingAs {
public:
    explicit CachingAs(bool on) : was_(lodax::Lodax::IsExpressionCachingOn()) {
        lodax::Lodax::SetExpressionCaching(on);
    }
    ~CachingAs() { lodax::Lodax::SetExpressionCaching(was_); }
    CachingAs(const CachingAs&) = delete;
    CachingAs& operator=(const CachingAs&) = delete;

private:
    bool was_;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string base_name(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads an integer field of the flat expected.json the generator writes,
// e.g. "symmetric": 4846.
long expected_count(const std::string& dir, const char* key) {
    std::string text = read_file(dir + "/expected.json");
    std::string quoted = std::string("\"") + key + "\"";
    size_t at = text.find(quoted);
    if (at == std::string::npos) {
        std::fprintf(stderr, "%s/expected.json has no %s\n", dir.c_str(), key);
        std::exit(1);
    }
    at = text.find(':', at);
    return std::strtol(text.c_str() + at + 1, nullptr, 10);
}

struct Rate {
    double median;
    double low;
    double high;
    long reps;
    double wall_median;
};

// The process's CPU time, as the Lua reference's os.clock() counts it: on a
// shared machine the wall clock also counts the time other programs held
// the CPU, which the reference's figure leaves out.
double process_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Repetitions of `once` that take at least 0.25 s of processor time.
long reps_for_quarter_second(const std::function<void()>& once) {
    long reps = 1;
    for (;;) {
        const double t0 = process_seconds();
        for (long i = 0; i < reps; ++i) once();
        if (process_seconds() - t0 >= 0.25) return reps;
        reps *= 2;
    }
}

// Calls `once` (which does `units` units of work) until a run lasts 0.25 s
// of processor time, then g_runs runs of that many repetitions; units per
// second of processor time, and the wall clock's median beside it.
Rate measure(double units, const std::function<void()>& once) {
    const long reps = reps_for_quarter_second(once);
    std::vector<double> rates, wall_rates;
    for (int r = 0; r < g_runs; ++r) {
        const double wall0 = wall_seconds();
        const double t0 = process_seconds();
        for (long i = 0; i < reps; ++i) once();
        rates.push_back(reps * units / (process_seconds() - t0));
        wall_rates.push_back(reps * units / (wall_seconds() - wall0));
    }
    const auto [low, high] = std::minmax_element(rates.begin(), rates.end());
    return {median(rates), *low, *high, reps, median(wall_rates)};
}

// The native text holds one record per line; the offset entry reads them in
// turn.  Null-terminated text is what the offset entry expects.
template <typename Each>
size_t parse_all(const std::string& text, Each each) {
    lodax::LodaxParser parser;
    int offset = 0;
    size_t count = 0;
    const int size = static_cast<int>(text.size());
    for (;;) {
        while (offset < size && (text[offset] == '\n' || text[offset] == ' ')) ++offset;
        if (offset >= size) break;
        lodax::Lodax* record = parser.ParseRecordText(text, offset);
        if (record == nullptr) {
            std::fprintf(stderr, "parse failed at offset %d\n", offset);
            std::exit(1);
        }
        each(record);
        ++count;
    }
    return count;
}

// The JSON corpus is one array of objects: the reader takes one object per
// read; the array's brackets and commas are stepped over here.
template <typename Each>
size_t read_all_json(const std::string& text, Each each) {
    lodax::LodaxJsonReader reader;
    int offset = 0;
    size_t count = 0;
    const int size = static_cast<int>(text.size());
    for (;;) {
        while (offset < size && std::strchr("[], \n\r\t", text[offset]) != nullptr) ++offset;
        if (offset >= size) break;
        lodax::Lodax* record = reader.ReadRecord(text, offset);
        if (record == nullptr) {
            std::fprintf(stderr, "JSON read failed at offset %d\n", offset);
            std::exit(1);
        }
        each(record);
        ++count;
    }
    return count;
}

void parse_figures(const std::string& dir) {
    const std::string path = dir + "/machines.new.txt";
    const std::string text = read_file(path);
    const size_t records = parse_all(text, [](lodax::Lodax* r) { delete r; });

    Rate freed = measure(static_cast<double>(records), [&] { parse_all(text, [](lodax::Lodax* r) { delete r; }); });
    std::printf(
        "lodax-parse-free %s records=%zu runs=%d reps=%ld median_records_per_s=%.0f "
        "(min %.0f max %.0f) wall_records_per_s=%.0f\n",
        base_name(path).c_str(), records, g_runs, freed.reps, freed.median, freed.low, freed.high, freed.wall_median);

    std::vector<std::unique_ptr<lodax::Lodax>> kept;
    kept.reserve(records);
    Rate alive = measure(static_cast<double>(records), [&] {
        kept.clear();
        parse_all(text, [&](lodax::Lodax* r) { kept.emplace_back(r); });
    });
    std::printf(
        "lodax-parse-keep %s records=%zu runs=%d reps=%ld median_records_per_s=%.0f "
        "(min %.0f max %.0f) wall_records_per_s=%.0f\n",
        base_name(path).c_str(), records, g_runs, alive.reps, alive.median, alive.low, alive.high, alive.wall_median);
    kept.clear();

    // Bytes the heap holds per record while all are alive (the vector of
    // pointers reserved beforehand is not counted).
    for (bool shared : {false, true}) {
        CachingAs caching(shared);
        kept.reserve(records);
        malloc_trim(0);
        size_t before = mallinfo2().uordblks;
        parse_all(text, [&](lodax::Lodax* r) { kept.emplace_back(r); });
        size_t after = mallinfo2().uordblks;
        std::printf("%s %s records=%zu median_bytes_per_record=%.0f\n", shared ? "lodax-memory-shared" : "lodax-memory",
                    base_name(path).c_str(), records, static_cast<double>(after - before) / records);
        kept.clear();
    }
}

// The bytes the heap holds per record for nlohmann::json's DOM of the same
// records (machines.json), measured as lodax-memory is.
void dom_memory_figure(const std::string& dir) {
#ifdef VARKEL_BENCH_JSON_DOM
    const std::string path = dir + "/machines.json";
    const std::string text = read_file(path);
    malloc_trim(0);
    const size_t before = mallinfo2().uordblks;
    const nlohmann::json doc = nlohmann::json::parse(text);
    const size_t after = mallinfo2().uordblks;
    std::printf("nlohmann-memory %s records=%zu median_bytes_per_record=%.0f\n", base_name(path).c_str(), doc.size(),
                static_cast<double>(after - before) / static_cast<double>(doc.size()));
#else
    (void)dir;
#endif
}

void json_figures(const std::string& dir) {
    const std::string path = dir + "/machines.json";
    const std::string text = read_file(path);
    const size_t records = read_all_json(text, [](lodax::Lodax* r) { delete r; });
    Rate rate = measure(static_cast<double>(text.size()) / 1e6,
                        [&] { read_all_json(text, [](lodax::Lodax* r) { delete r; }); });
    std::printf(
        "lodax-json %s bytes=%zu records=%zu runs=%d reps=%ld median_MBps=%.1f "
        "(min %.1f max %.1f) median_records_per_s=%.0f wall_MBps=%.1f\n",
        base_name(path).c_str(), text.size(), records, g_runs, rate.reps, rate.median, rate.low, rate.high,
        rate.median * 1e6 / text.size() * records, rate.wall_median);
}

// The job is LEFT and each machine RIGHT; every pair is attached, asked
// the symmetric question and detached, as the record layer does.  The
// machines are read with the expression cache as `cache_on` says.
void match_figure(const std::string& dir, bool cache_on) {
    std::vector<std::unique_ptr<lodax::Lodax>> machines;
    {
        CachingAs caching(cache_on);
        parse_all(read_file(dir + "/machines.new.txt"), [&](lodax::Lodax* r) { machines.emplace_back(r); });
    }
    std::string job_text = read_file(dir + "/match_job.new.txt");
    lodax::LodaxParser parser;
    std::unique_ptr<lodax::Lodax> job(parser.ParseRecordText(job_text));
    if (!job) {
        std::fprintf(stderr, "cannot parse %s/match_job.new.txt\n", dir.c_str());
        std::exit(1);
    }
    lodax::MatchLodax match;
    long matched = 0;
    auto match_all = [&] {
        long n = 0;
        for (auto& machine : machines) {
            match.SetLeftRecord(job.get());
            match.SetRightRecord(machine.get());
            n += match.BothAccept();
            match.DetachLeftRecord();
            match.DetachRightRecord();
        }
        matched = n;
    };
    match_all();
    const long expected = expected_count(dir, "symmetric");
    if (matched != expected) {
        std::fprintf(stderr, "MISMATCH in %s: %ld matches, expected %ld\n", dir.c_str(), matched, expected);
        std::exit(1);
    }
    Rate rate = measure(static_cast<double>(machines.size()), match_all);
    std::printf(
        "lodax-match-cache-%s machines=%zu matched=%ld runs=%d reps=%ld median_pairs_per_s=%.0f "
        "min=%.0f max=%.0f wall_pairs_per_s=%.0f\n",
        cache_on ? "on" : "off", machines.size(), matched, g_runs, rate.reps, rate.median, rate.low, rate.high,
        rate.wall_median);
}

// Reads "off", "on" or "both" for --cache; false for anything else.
bool set_cache_choice(const char* choice) {
    g_cache_off = std::strcmp(choice, "off") == 0 || std::strcmp(choice, "both") == 0;
    g_cache_on = std::strcmp(choice, "on") == 0 || std::strcmp(choice, "both") == 0;
    return g_cache_off || g_cache_on;
}

// The match figures of one corpus, the cache off first.
void match_figures(const std::string& dir) {
    if (g_cache_off) match_figure(dir, false);
    if (g_cache_on) match_figure(dir, true);
}

int usage(const char* program) {
    std::fprintf(stderr,
                 "usage: %s CORPUS_DIR [CORPUS_500_DIR] [--runs N] [--match-only] [--parse-only] "
                 "[--cache off|on|both]\n",
                 program);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> dirs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            g_runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--match-only") == 0) {
            g_match_only = true;
        } else if (std::strcmp(argv[i], "--parse-only") == 0) {
            g_parse_only = true;
        } else if (std::strcmp(argv[i], "--cache") == 0 && i + 1 < argc) {
            if (!set_cache_choice(argv[++i])) return usage(argv[0]);
        } else {
            dirs.push_back(argv[i]);
        }
    }
    if (dirs.empty()) return usage(argv[0]);
    if (!g_parse_only) {
        match_figures(dirs[0]);
        if (dirs.size() > 1) match_figures(dirs[1]);
    }
    if (g_match_only) return 0;
    parse_figures(dirs[0]);
    dom_memory_figure(dirs[0]);
    if (!g_parse_only) json_figures(dirs[0]);
    std::fflush(stdout);
    return 0;
}
