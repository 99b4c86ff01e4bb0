// Parse and print throughput of the expression language over records shaped
// like the pool's: job records of about 40 attributes and machine records of
// about 80, generated here from a fixed seed so every run measures the same
// texts.  Throughput is reported as bytes of record text per second (for
// parsing the bytes read, for printing the bytes written).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lodax/lodax.h"
#include "lodax/parser.h"
#include "lodax/unparser.h"

namespace {

// Generates record texts from a seeded random source, parses each once to prove it valid, and
// keeps both the texts and the parsed records. The parse benchmarks then run over the texts and
// the print benchmarks over the records, so both directions work on the same data. Each of the two
// corpora is built on first use and shared by the benchmarks that need it. The expressions in the
// records are only parsed and printed here, so names they refer to need not be defined.
constexpr int kRecords = 200;

// Source of random values and of small pieces of record text. Each draw advances one shared
// generator, so the order of calls decides the output: adding, removing or moving a draw changes
// the values that come after it, in later records too, and makes new figures hard to compare with
// old ones.
class TextMaker {
public:
    explicit TextMaker(unsigned seed) : rng_(seed) {}

    // Both ends are included, so Int(0, 1) is a coin toss and Int(1, 254) can return 254. The
    // results of the standard distributions are left to the implementation, so another standard
    // library may give other texts for the same seed.
    int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    double Real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
    std::string Word(int length) {
        static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
        std::string w;
        // Indexes 0 to 25 cover the letters and leave out the terminating null at index 26.
        for (int i = 0; i < length; ++i) w += kLetters[Int(0, 25)];
        return w;
    }
    // Adds the quotes but escapes nothing, so the caller must pass text whose backslashes and
    // inner quotes are already escaped for the record language.
    std::string Quoted(const std::string& s) { return "\"" + s + "\""; }
    // Six significant digits, with a decimal point forced when the number has neither a point nor
    // an exponent. For example 2.0 is formatted as 2 and becomes 2.0 again, while 0.5 and 1e-05
    // stay as they are. Without this step such a value would be written as an integer and take
    // another path through the parser.
    std::string RealText(double d) {
        char buf[64];
        snprintf(buf, sizeof buf, "%.6g", d);
        std::string s = buf;
        if (s.find_first_of(".e") == std::string::npos) s += ".0";
        return s;
    }

private:
    std::mt19937 rng_;
};

// Writes one line such as "  ProcId = 7;". The value is pasted in as source text, so a string must
// arrive with its quotes, and a number, list or expression without them.
void append_attribute(std::string& text, const std::string& name, const std::string& value) {
    text += "  ";
    text += name;
    text += " = ";
    text += value;
    text += ";\n";
}

// The job's identity, files and state.
void append_job_description(std::string& t, TextMaker& m, int id) {
    // Drawn once and reused, so that the owner, user, command and directory attributes of one job
    // agree.
    std::string owner = m.Word(m.Int(4, 9));
    append_attribute(t, "MyType", "\"Job\"");
    append_attribute(t, "TargetType", "\"Machine\"");
    append_attribute(t, "ClusterId", std::to_string(1000 + id));
    append_attribute(t, "ProcId", std::to_string(m.Int(0, 99)));
    // For id 3 the text contains 1003, the same number that ClusterId gets above.
    append_attribute(t, "GlobalJobId",
                     m.Quoted("submit.example.org#" + std::to_string(1000 + id) + ".0#" +
                              std::to_string(1700000000 + m.Int(0, 99999))));
    append_attribute(t, "Owner", m.Quoted(owner));
    append_attribute(t, "User", m.Quoted(owner + "@example.org"));
    // Escaping happens twice: four backslashes in this source are two in the record text, which
    // stand for one in the parsed string. The paths thus give the parser and printer escapes to
    // handle.
    append_attribute(t, "Cmd", m.Quoted("C:\\\\Users\\\\" + owner + "\\\\bin\\\\" + m.Word(6) + ".exe"));
    append_attribute(t, "Arguments",
                     m.Quoted("-n " + std::to_string(m.Int(1, 64)) + " --input '" + m.Word(8) + ".dat' --tag \\\"" +
                              m.Word(5) + "\\\""));
    append_attribute(t, "Iwd", m.Quoted("C:\\\\scratch\\\\" + owner));
    // The semicolons here lie inside a quoted string and must not be taken as the end of the
    // attribute.
    append_attribute(t, "Environment", m.Quoted("PATH=C:\\\\bin;TEMP=C:\\\\tmp;RUN=" + m.Word(4)));
    append_attribute(t, "In", "\"NUL\"");
    append_attribute(t, "Out", m.Quoted("out." + std::to_string(id) + ".txt"));
    append_attribute(t, "Err", m.Quoted("err." + std::to_string(id) + ".txt"));
    append_attribute(t, "UserLog", m.Quoted("C:\\\\scratch\\\\" + owner + "\\\\job.log"));
    append_attribute(t, "JobUniverse", "5");
    append_attribute(t, "JobStatus", std::to_string(m.Int(1, 5)));
    append_attribute(t, "JobPrio", std::to_string(m.Int(-5, 5)));
    append_attribute(t, "QDate", std::to_string(1700000000 + m.Int(0, 999999)));
    append_attribute(t, "EnteredCurrentStatus", std::to_string(1700000000 + m.Int(0, 999999)));
}

// The job's requests, usage and policy expressions.
void append_job_policy(std::string& t, TextMaker& m) {
    append_attribute(t, "RequestCpus", std::to_string(m.Int(1, 16)));
    append_attribute(t, "RequestMemory", std::to_string(m.Int(1, 64) * 512));
    // The M stands directly after the digits and outside quotes, as in 37M, so the corpus also
    // covers numbers with a suffix.
    append_attribute(t, "RequestDisk", std::to_string(m.Int(1, 100)) + "M");
    append_attribute(t, "ImageSize", std::to_string(m.Int(1000, 999999)));
    append_attribute(t, "DiskUsage", std::to_string(m.Int(10, 99999)));
    append_attribute(t, "RemoteUserCpu", m.RealText(m.Real(0, 100000)));
    append_attribute(t, "RemoteSysCpu", m.RealText(m.Real(0, 1000)));
    append_attribute(t, "NumJobStarts", std::to_string(m.Int(0, 5)));
    append_attribute(t, "ExitBySignal", m.Int(0, 1) ? "true" : "false");
    append_attribute(t, "ExitCode", std::to_string(m.Int(0, 3)));
    append_attribute(t, "LeaveJobInQueue", "false");
    append_attribute(t, "WantRemoteIO", "true");
    append_attribute(t, "ShouldTransferFiles", "\"YES\"");
    append_attribute(t, "TransferInput",
                     "{ \"" + m.Word(6) + ".dat\", \"" + m.Word(7) + ".cfg\", \"lib/" + m.Word(5) + ".dll\" }");
    append_attribute(t, "MaxRuntime", "relTime(\"" + std::to_string(m.Int(1, 3)) + "+00:00:00\")");
    // Fixed text apart from the record around it: a long chain of comparisons with nested
    // parentheses, scoped names and the =?= operator, which gives the parser a deep tree to build.
    append_attribute(t, "Requirements",
                     "(TARGET.OpSys == \"WINDOWS\") && (TARGET.Arch == \"X86_64\") && "
                     "(TARGET.Disk >= RequestDisk) && (TARGET.Memory >= RequestMemory) && "
                     "(TARGET.HasFileTransfer) && ((TARGET.FileSystemDomain =?= MY.FileSystemDomain) || "
                     "TARGET.HasSandbox)");
    append_attribute(
        t, "Rank", "TARGET.FloatScore / 1000 + (TARGET.Memory > " + std::to_string(m.Int(1, 9) * 1024) + " ? 10 : 0)");
    // Whole hours turned into seconds: a draw of 5 gives a limit of 18000.
    append_attribute(
        t, "PeriodicHold",
        "(JobStatus == 2) && (CurrentTime - EnteredCurrentStatus > " + std::to_string(m.Int(1, 48) * 3600) + ")");
    append_attribute(t, "PeriodicRemove", "NumJobStarts > 3 || (JobStatus == 5 && HoldReasonCode =!= 16)");
    append_attribute(t, "OnExitRemove", "ExitBySignal == false && ExitCode == 0");
    append_attribute(t, "Notification", "\"Never\"");
}

// The closing bracket follows the semicolon of the last attribute, so the parser must accept a
// trailing semicolon. The two parts add 20 and 21 attributes, 41 in all.
std::string job_record(TextMaker& m, int id) {
    std::string t = "[\n";
    append_job_description(t, m, id);
    append_job_policy(t, m);
    t += "]\n";
    return t;
}

// The machine's identity, resources and policy expressions.
void append_machine_description(std::string& t, TextMaker& m, int id) {
    // The id makes the host name differ between records even if the six random letters repeat;
    // Name and Machine both use it.
    std::string host = m.Word(6) + std::to_string(id) + ".example.org";
    append_attribute(t, "MyType", "\"Machine\"");
    append_attribute(t, "TargetType", "\"Job\"");
    append_attribute(t, "Name", m.Quoted("slot" + std::to_string(m.Int(1, 32)) + "@" + host));
    append_attribute(t, "Machine", m.Quoted(host));
    append_attribute(t, "OpSys", "\"WINDOWS\"");
    append_attribute(t, "OpSysVer", std::to_string(m.Int(601, 1100)));
    append_attribute(t, "Arch", "\"X86_64\"");
    append_attribute(t, "Cpus", std::to_string(m.Int(1, 64)));
    append_attribute(t, "Memory", std::to_string(m.Int(1, 256) * 1024));
    append_attribute(t, "Disk", std::to_string(m.Int(10000, 99999999)));
    append_attribute(t, "FloatScore", std::to_string(m.Int(100000, 9999999)));
    append_attribute(t, "IntScore", std::to_string(m.Int(1000, 99999)));
    append_attribute(t, "MachineLoad", m.RealText(m.Real(0, 4)));
    append_attribute(t, "TotalVarkelLoadAvg", m.RealText(m.Real(0, 64)));
    append_attribute(t, "InputIdle", std::to_string(m.Int(0, 999999)));
    append_attribute(t, "State", m.Int(0, 1) ? "\"Claimed\"" : "\"Unclaimed\"");
    append_attribute(t, "Phase", "\"Idle\"");
    append_attribute(t, "FileSystemDomain", m.Quoted(m.Word(5) + ".example.org"));
    append_attribute(t, "HasFileTransfer", "true");
    append_attribute(t, "HasSandbox", "false");
    append_attribute(t, "TovrinIpAddr",
                     m.Quoted("<10." + std::to_string(m.Int(0, 255)) + "." + std::to_string(m.Int(0, 255)) + "." +
                              std::to_string(m.Int(1, 254)) + ":9700>"));
    // Mixes && and || without parentheses around each side, so the parser has to settle the
    // grouping by precedence.
    append_attribute(t, "Start",
                     "InputIdle > 15 * 60 && (MachineLoad - OwnLoadAvg) <= 0.3 || "
                     "isUndefined(RemoteUser) && Owner =!= \"admin\"");
    append_attribute(t, "Rank", "ifThenElse(TARGET.Owner =?= \"" + m.Word(5) + "\", 10, 0)");
    append_attribute(t, "Suspend", "CpuBusyTime > 2 * 60 && Phase == \"Busy\"");
    append_attribute(t, "Continue", "InputIdle > 5 * 60 && CpuIdle");
    append_attribute(t, "Evict", "Phase == \"Suspended\" && CurrentTime - ActivitySince > 600");
    append_attribute(t, "MaySuspend", "true");
    append_attribute(t, "PartCpus",
                     "{ " + std::to_string(m.Int(1, 8)) + ", " + std::to_string(m.Int(1, 8)) + ", " +
                         std::to_string(m.Int(1, 8)) + " }");
    append_attribute(
        t, "AvailableSoftware",
        "{ \"python3\", \"matlab-" + std::to_string(m.Int(2018, 2024)) + "\", \"msvc\", \"" + m.Word(6) + "\" }");
    // A record nested within the record, itself holding a suffixed number such as 16G.
    append_attribute(t, "GPUs",
                     "[ Count = " + std::to_string(m.Int(0, 4)) + "; Model = \"" + m.Word(8) +
                         "\"; Memory = " + std::to_string(m.Int(4, 80)) + "G ]");
    append_attribute(t, "HeardAt", std::to_string(1700000000 + m.Int(0, 999999)));
    append_attribute(t, "DaemonStartTime", std::to_string(1700000000 + m.Int(0, 999999)));
    append_attribute(t, "VarkelVersion", "\"8.8.9 " + m.Word(3) + "\"");
}

// Monitoring counters, as a daemon publishes them.
void append_machine_counters(std::string& t, TextMaker& m) {
    static const char* const kStats[] = {"RecentJobStarts", "JobStarts",           "RecentJobBusyTime",
                                         "JobBusyTime",     "DaemonCoreDutyCycle", "UpdatesTotal",
                                         "UpdatesLost",     "UpdatesSequenced",    "RecentUpdatesLost"};
    // The nine base names are used in turn, with the round number added from the second round on:
    // i = 0 gives RecentJobStarts, i = 9 RecentJobStarts1 and i = 46 JobStarts5. The suffix keeps
    // the 47 names distinct; with the 33 attributes of the description they make 80.
    for (int i = 0; i < 47; ++i) {
        std::string name = std::string(kStats[i % 9]) + (i >= 9 ? std::to_string(i / 9) : "");
        // Every third counter is a real, 16 of the 47. As 9 is a multiple of 3, a base name keeps
        // the same kind of value in each round.
        if (i % 3 == 0) {
            append_attribute(t, name, m.RealText(m.Real(0, 1)));
        } else {
            append_attribute(t, name, std::to_string(m.Int(0, 1000000)));
        }
    }
}

std::string machine_record(TextMaker& m, int id) {
    std::string t = "[\n";
    append_machine_description(t, m, id);
    append_machine_counters(t, m);
    t += "]\n";
    return t;
}

// texts and records run in parallel: records[i] is the parsed form of texts[i]. bytes is the total
// length of the texts, not of what printing the records gives.
struct Corpus {
    std::vector<std::string> texts;
    std::vector<std::unique_ptr<lodax::Lodax>> records;
    size_t bytes = 0;
};

Corpus make_corpus(bool machines) {
    // One generator serves the whole corpus, so record i depends on the draws made for the records
    // before it. The two kinds of record have their own seeds and do not affect each other.
    TextMaker maker(machines ? 4242 : 1717);
    Corpus c;
    lodax::LodaxParser parser;
    for (int i = 0; i < kRecords; ++i) {
        c.texts.push_back(machines ? machine_record(maker, i) : job_record(maker, i));
        c.bytes += c.texts.back().size();
        c.records.emplace_back(parser.ParseRecordText(c.texts.back(), true));
        // Stopping here, with the text shown, turns a mistake in the generated syntax into a clear
        // message. parse_corpus relies on this check, as it uses the result of parsing the same
        // texts without testing for null.
        if (!c.records.back()) {
            fprintf(stderr, "corpus record %d does not parse:\n%s", i, c.texts.back().c_str());
            abort();
        }
    }
    return c;
}

const Corpus& job_corpus() {
    // Built on the first call and kept until the program ends. The call is an argument of
    // parse_corpus or print_corpus, so the work is done before the timed loop starts, and a run
    // limited to job benchmarks does not build the machine corpus.
    static const Corpus c = make_corpus(false);
    return c;
}

const Corpus& machine_corpus() {
    static const Corpus c = make_corpus(true);
    return c;
}

void parse_corpus(benchmark::State& state, const Corpus& corpus) {
    lodax::LodaxParser parser;
    size_t attributes = 0;
    for (auto _ : state) {
        for (const std::string& text : corpus.texts) {
            // The record is freed at the end of each turn, so the figure covers building and
            // destroying it.
            std::unique_ptr<lodax::Lodax> record(parser.ParseRecordText(text, true));
            attributes += record->size();
            benchmark::DoNotOptimize(record.get());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.bytes));
    // The first record can stand for the rest because the attribute names do not depend on the
    // random draws.
    state.counters["attrs/record"] = static_cast<double>(corpus.records.front()->size());
    state.counters["bytes/record"] = static_cast<double>(corpus.bytes) / kRecords;
    benchmark::DoNotOptimize(attributes);
}

void print_corpus(benchmark::State& state, const Corpus& corpus, bool old_syntax) {
    lodax::LodaxUnParser writer;
    writer.SetOldSyntax(old_syntax);
    size_t bytes = 0;
    // Kept outside the loops and only cleared between records, so that later prints can reuse the
    // storage and the figure shows printing more than allocation.
    std::string out;
    for (auto _ : state) {
        for (const auto& record : corpus.records) {
            out.clear();
            writer.Print(out, record.get());
            // Counted from the output, since the printed form need not be as long as the source
            // text and changes with the syntax chosen.
            bytes += out.size();
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_ParseJobRecords(benchmark::State& state) { parse_corpus(state, job_corpus()); }
void BM_ParseMachineRecords(benchmark::State& state) { parse_corpus(state, machine_corpus()); }
void BM_PrintJobRecords(benchmark::State& state) { print_corpus(state, job_corpus(), false); }
void BM_PrintMachineRecords(benchmark::State& state) { print_corpus(state, machine_corpus(), false); }
void BM_PrintJobRecordsOldSyntax(benchmark::State& state) { print_corpus(state, job_corpus(), true); }
void BM_PrintMachineRecordsOldSyntax(benchmark::State& state) { print_corpus(state, machine_corpus(), true); }

BENCHMARK(BM_ParseJobRecords);
BENCHMARK(BM_ParseMachineRecords);
BENCHMARK(BM_PrintJobRecords);
BENCHMARK(BM_PrintMachineRecords);
BENCHMARK(BM_PrintJobRecordsOldSyntax);
BENCHMARK(BM_PrintMachineRecordsOldSyntax);

}  // namespace

BENCHMARK_MAIN();
