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

constexpr int kRecords = 200;

class TextMaker {
public:
    explicit TextMaker(unsigned seed) : rng_(seed) {}

    int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    double Real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
    std::string Word(int length) {
        static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz";
        std::string w;
        for (int i = 0; i < length; ++i) w += kLetters[Int(0, 25)];
        return w;
    }
    std::string Quoted(const std::string& s) { return "\"" + s + "\""; }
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

void Add(std::string& text, const std::string& name, const std::string& value) {
    text += "  ";
    text += name;
    text += " = ";
    text += value;
    text += ";\n";
}

std::string JobRecord(TextMaker& m, int id) {
    std::string owner = m.Word(m.Int(4, 9));
    std::string t = "[\n";
    Add(t, "MyType", "\"Job\"");
    Add(t, "TargetType", "\"Machine\"");
    Add(t, "ClusterId", std::to_string(1000 + id));
    Add(t, "ProcId", std::to_string(m.Int(0, 99)));
    Add(t, "GlobalJobId",
        m.Quoted("submit.example.org#" + std::to_string(1000 + id) + ".0#" +
                 std::to_string(1700000000 + m.Int(0, 99999))));
    Add(t, "Owner", m.Quoted(owner));
    Add(t, "User", m.Quoted(owner + "@example.org"));
    Add(t, "Cmd", m.Quoted("C:\\\\Users\\\\" + owner + "\\\\bin\\\\" + m.Word(6) + ".exe"));
    Add(t, "Arguments",
        m.Quoted("-n " + std::to_string(m.Int(1, 64)) + " --input '" + m.Word(8) + ".dat' --tag \\\"" + m.Word(5) +
                 "\\\""));
    Add(t, "Iwd", m.Quoted("C:\\\\scratch\\\\" + owner));
    Add(t, "Environment", m.Quoted("PATH=C:\\\\bin;TEMP=C:\\\\tmp;RUN=" + m.Word(4)));
    Add(t, "In", "\"NUL\"");
    Add(t, "Out", m.Quoted("out." + std::to_string(id) + ".txt"));
    Add(t, "Err", m.Quoted("err." + std::to_string(id) + ".txt"));
    Add(t, "UserLog", m.Quoted("C:\\\\scratch\\\\" + owner + "\\\\job.log"));
    Add(t, "JobUniverse", "5");
    Add(t, "JobStatus", std::to_string(m.Int(1, 5)));
    Add(t, "JobPrio", std::to_string(m.Int(-5, 5)));
    Add(t, "QDate", std::to_string(1700000000 + m.Int(0, 999999)));
    Add(t, "EnteredCurrentStatus", std::to_string(1700000000 + m.Int(0, 999999)));
    Add(t, "RequestCpus", std::to_string(m.Int(1, 16)));
    Add(t, "RequestMemory", std::to_string(m.Int(1, 64) * 512));
    Add(t, "RequestDisk", std::to_string(m.Int(1, 100)) + "M");
    Add(t, "ImageSize", std::to_string(m.Int(1000, 999999)));
    Add(t, "DiskUsage", std::to_string(m.Int(10, 99999)));
    Add(t, "RemoteUserCpu", m.RealText(m.Real(0, 100000)));
    Add(t, "RemoteSysCpu", m.RealText(m.Real(0, 1000)));
    Add(t, "NumJobStarts", std::to_string(m.Int(0, 5)));
    Add(t, "ExitBySignal", m.Int(0, 1) ? "true" : "false");
    Add(t, "ExitCode", std::to_string(m.Int(0, 3)));
    Add(t, "LeaveJobInQueue", "false");
    Add(t, "WantRemoteIO", "true");
    Add(t, "ShouldTransferFiles", "\"YES\"");
    Add(t, "TransferInput", "{ \"" + m.Word(6) + ".dat\", \"" + m.Word(7) + ".cfg\", \"lib/" + m.Word(5) + ".dll\" }");
    Add(t, "MaxRuntime", "relTime(\"" + std::to_string(m.Int(1, 3)) + "+00:00:00\")");
    Add(t, "Requirements",
        "(TARGET.OpSys == \"WINDOWS\") && (TARGET.Arch == \"X86_64\") && "
        "(TARGET.Disk >= RequestDisk) && (TARGET.Memory >= RequestMemory) && "
        "(TARGET.HasFileTransfer) && ((TARGET.FileSystemDomain =?= MY.FileSystemDomain) || "
        "TARGET.HasSandbox)");
    Add(t, "Rank", "TARGET.FloatScore / 1000 + (TARGET.Memory > " + std::to_string(m.Int(1, 9) * 1024) + " ? 10 : 0)");
    Add(t, "PeriodicHold",
        "(JobStatus == 2) && (CurrentTime - EnteredCurrentStatus > " + std::to_string(m.Int(1, 48) * 3600) + ")");
    Add(t, "PeriodicRemove", "NumJobStarts > 3 || (JobStatus == 5 && HoldReasonCode =!= 16)");
    Add(t, "OnExitRemove", "ExitBySignal == false && ExitCode == 0");
    Add(t, "Notification", "\"Never\"");
    t += "]\n";
    return t;
}

std::string MachineRecord(TextMaker& m, int id) {
    std::string host = m.Word(6) + std::to_string(id) + ".example.org";
    std::string t = "[\n";
    Add(t, "MyType", "\"Machine\"");
    Add(t, "TargetType", "\"Job\"");
    Add(t, "Name", m.Quoted("slot" + std::to_string(m.Int(1, 32)) + "@" + host));
    Add(t, "Machine", m.Quoted(host));
    Add(t, "OpSys", "\"WINDOWS\"");
    Add(t, "OpSysVer", std::to_string(m.Int(601, 1100)));
    Add(t, "Arch", "\"X86_64\"");
    Add(t, "Cpus", std::to_string(m.Int(1, 64)));
    Add(t, "Memory", std::to_string(m.Int(1, 256) * 1024));
    Add(t, "Disk", std::to_string(m.Int(10000, 99999999)));
    Add(t, "FloatScore", std::to_string(m.Int(100000, 9999999)));
    Add(t, "IntScore", std::to_string(m.Int(1000, 99999)));
    Add(t, "MachineLoad", m.RealText(m.Real(0, 4)));
    Add(t, "TotalVarkelLoadAvg", m.RealText(m.Real(0, 64)));
    Add(t, "InputIdle", std::to_string(m.Int(0, 999999)));
    Add(t, "State", m.Int(0, 1) ? "\"Claimed\"" : "\"Unclaimed\"");
    Add(t, "Phase", "\"Idle\"");
    Add(t, "FileSystemDomain", m.Quoted(m.Word(5) + ".example.org"));
    Add(t, "HasFileTransfer", "true");
    Add(t, "HasSandbox", "false");
    Add(t, "TovrinIpAddr",
        m.Quoted("<10." + std::to_string(m.Int(0, 255)) + "." + std::to_string(m.Int(0, 255)) + "." +
                 std::to_string(m.Int(1, 254)) + ":9700>"));
    Add(t, "Start",
        "InputIdle > 15 * 60 && (MachineLoad - OwnLoadAvg) <= 0.3 || "
        "isUndefined(RemoteUser) && Owner =!= \"admin\"");
    Add(t, "Rank", "ifThenElse(TARGET.Owner =?= \"" + m.Word(5) + "\", 10, 0)");
    Add(t, "Suspend", "CpuBusyTime > 2 * 60 && Phase == \"Busy\"");
    Add(t, "Continue", "InputIdle > 5 * 60 && CpuIdle");
    Add(t, "Evict", "Phase == \"Suspended\" && CurrentTime - ActivitySince > 600");
    Add(t, "MaySuspend", "true");
    Add(t, "PartCpus",
        "{ " + std::to_string(m.Int(1, 8)) + ", " + std::to_string(m.Int(1, 8)) + ", " + std::to_string(m.Int(1, 8)) +
            " }");
    Add(t, "AvailableSoftware",
        "{ \"python3\", \"matlab-" + std::to_string(m.Int(2018, 2024)) + "\", \"msvc\", \"" + m.Word(6) + "\" }");
    Add(t, "GPUs",
        "[ Count = " + std::to_string(m.Int(0, 4)) + "; Model = \"" + m.Word(8) +
            "\"; Memory = " + std::to_string(m.Int(4, 80)) + "G ]");
    Add(t, "HeardAt", std::to_string(1700000000 + m.Int(0, 999999)));
    Add(t, "DaemonStartTime", std::to_string(1700000000 + m.Int(0, 999999)));
    Add(t, "VarkelVersion", "\"8.8.9 " + m.Word(3) + "\"");
    // Monitoring counters, as a daemon publishes them.
    static const char* const kStats[] = {"RecentJobStarts", "JobStarts",           "RecentJobBusyTime",
                                         "JobBusyTime",     "DaemonCoreDutyCycle", "UpdatesTotal",
                                         "UpdatesLost",     "UpdatesSequenced",    "RecentUpdatesLost"};
    for (int i = 0; i < 47; ++i) {
        std::string name = std::string(kStats[i % 9]) + (i >= 9 ? std::to_string(i / 9) : "");
        if (i % 3 == 0) {
            Add(t, name, m.RealText(m.Real(0, 1)));
        } else {
            Add(t, name, std::to_string(m.Int(0, 1000000)));
        }
    }
    t += "]\n";
    return t;
}

struct Corpus {
    std::vector<std::string> texts;
    std::vector<std::unique_ptr<lodax::Lodax>> records;
    size_t bytes = 0;
};

Corpus MakeCorpus(bool machines) {
    TextMaker maker(machines ? 4242 : 1717);
    Corpus c;
    lodax::LodaxParser parser;
    for (int i = 0; i < kRecords; ++i) {
        c.texts.push_back(machines ? MachineRecord(maker, i) : JobRecord(maker, i));
        c.bytes += c.texts.back().size();
        c.records.emplace_back(parser.ParseRecordText(c.texts.back(), true));
        if (!c.records.back()) {
            fprintf(stderr, "corpus record %d does not parse:\n%s", i, c.texts.back().c_str());
            abort();
        }
    }
    return c;
}

const Corpus& Jobs() {
    static const Corpus c = MakeCorpus(false);
    return c;
}

const Corpus& Machines() {
    static const Corpus c = MakeCorpus(true);
    return c;
}

void Parse(benchmark::State& state, const Corpus& corpus) {
    lodax::LodaxParser parser;
    size_t attributes = 0;
    for (auto _ : state) {
        for (const std::string& text : corpus.texts) {
            std::unique_ptr<lodax::Lodax> record(parser.ParseRecordText(text, true));
            attributes += record->size();
            benchmark::DoNotOptimize(record.get());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.bytes));
    state.counters["attrs/record"] = static_cast<double>(corpus.records.front()->size());
    state.counters["bytes/record"] = static_cast<double>(corpus.bytes) / kRecords;
    benchmark::DoNotOptimize(attributes);
}

void Print(benchmark::State& state, const Corpus& corpus, bool old_syntax) {
    lodax::LodaxUnParser writer;
    writer.SetOldSyntax(old_syntax);
    size_t bytes = 0;
    std::string out;
    for (auto _ : state) {
        for (const auto& record : corpus.records) {
            out.clear();
            writer.Print(out, record.get());
            bytes += out.size();
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_ParseJobRecords(benchmark::State& state) { Parse(state, Jobs()); }
void BM_ParseMachineRecords(benchmark::State& state) { Parse(state, Machines()); }
void BM_PrintJobRecords(benchmark::State& state) { Print(state, Jobs(), false); }
void BM_PrintMachineRecords(benchmark::State& state) { Print(state, Machines(), false); }
void BM_PrintJobRecordsOldSyntax(benchmark::State& state) { Print(state, Jobs(), true); }
void BM_PrintMachineRecordsOldSyntax(benchmark::State& state) { Print(state, Machines(), true); }

BENCHMARK(BM_ParseJobRecords);
BENCHMARK(BM_ParseMachineRecords);
BENCHMARK(BM_PrintJobRecords);
BENCHMARK(BM_PrintMachineRecords);
BENCHMARK(BM_PrintJobRecordsOldSyntax);
BENCHMARK(BM_PrintMachineRecordsOldSyntax);

}  // namespace

BENCHMARK_MAIN();
