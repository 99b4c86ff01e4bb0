// Throughput of the JSON and XML forms of records: writing a batch of
// typical job-like records to text and reading the text back, in bytes of
// text per second.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "lodax/json_reader.h"
#include "lodax/json_writer.h"
#include "lodax/lodax.h"
#include "lodax/parser.h"
#include "lodax/xml_reader.h"
#include "lodax/xml_writer.h"

namespace {

// Makes a fixed batch of records, then times either turning the batch into text or reading that
// text back. The helpers json_text and xml_text tie the two directions together: the write
// benchmarks time them, and the read benchmarks call them once, untimed, to make their input.
// Setup stays outside the state loops, so parsing the source records is not part of the measured
// time.
const int kRecords = 200;

// A record like the ones a job queue holds: numbers, strings, times,
// lists, a nested record and a few expressions.
std::vector<std::unique_ptr<lodax::Lodax>> make_records() {
    std::vector<std::unique_ptr<lodax::Lodax>> records;
    lodax::LodaxParser parser;
    for (int i = 0; i < kRecords; ++i) {
        // The index changes the length as well as the values: i = 7 gives ClusterId = 7, user7 and
        // data_7.txt, while i = 150 makes each of the three two characters longer. Byte totals
        // therefore have to come from the real text, not from one record's size.
        std::string n = std::to_string(i);
        std::string text = "[ ClusterId = " + n + "; ProcId = 0; Owner = \"user" + n +
                           "\"; Cmd = \"/home/user/bin/run_job\"; Args = \"--input data_" + n +
                           ".txt --verbose\"; RequestMemory = 2048; RequestCpus = 4; ImageSize = 12345.5;"
                           " JobStatus = 2; QDate = absTime(\"2021-03-04T05:06:07+01:00\");"
                           " MaxRuntime = relTime(\"1+01:00:00\"); Environment = \"A=1 B=2 C=\\\"q\\\"\";"
                           " Requirements = (Arch == \"X86_64\") && (OpSys == \"LINUX\") && (Memory >= RequestMemory);"
                           " Rank = IntScore * 2 + FloatScore / 1000; OnExitRemove = ExitCode == 0 || NumRestarts > 3;"
                           " Files = { \"a.txt\", \"b.txt\", \"c.txt\" }; Weights = { 1.5, 2.5, 3.5 };"
                           " Sub = [ x = 1; y = \"two\"; z = true ]; Done = false; Note = undefined ]";
        records.emplace_back(parser.ParseRecordText(text, true));
    }
    return records;
}

std::string json_text(const std::vector<std::unique_ptr<lodax::Lodax>>& records) {
    std::string out;
    lodax::LodaxJsonUnParser writer;
    for (const auto& record : records) {
        writer.Print(out, record.get());
        out += '\n';
    }
    return out;
}

std::string xml_text(const std::vector<std::unique_ptr<lodax::Lodax>>& records) {
    std::string out;
    lodax::LodaxXMLUnParser writer;
    // No separator is added here, unlike the newline in json_text.
    for (const auto& record : records) writer.Print(out, record.get());
    return out;
}

void BM_JsonWrite(benchmark::State& state) {
    auto records = make_records();
    size_t bytes = 0;
    for (auto _ : state) {
        // The string starts empty and is freed in each pass, so its growth counts towards the
        // measured time.
        std::string text = json_text(records);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_JsonRead(benchmark::State& state) {
    // The temporary records are freed at the end of this statement; the loop needs only the text.
    std::string text = json_text(make_records());
    for (auto _ : state) {
        lodax::LodaxJsonReader reader;
        // Each pass starts again at the front of the text, and ReadRecord moves the offset on. The
        // while loop stops at the first null, which may mean the end of the text or a record that
        // cannot be read; comparing the count with kRecords tells the two apart.
        int offset = 0;
        int count = 0;
        while (std::unique_ptr<lodax::Lodax> record{reader.ReadRecord(text, offset)}) ++count;
        if (count != kRecords) state.SkipWithError("JSON records did not read back");
    }
    // Each pass reads the same text, so the total is a plain product and needs no running sum as
    // in the write benchmarks.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_XmlWrite(benchmark::State& state) {
    auto records = make_records();
    size_t bytes = 0;
    for (auto _ : state) {
        std::string text = xml_text(records);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_XmlRead(benchmark::State& state) {
    std::string text = xml_text(make_records());
    for (auto _ : state) {
        lodax::LodaxXMLReader reader;
        int offset = 0;
        int count = 0;
        while (std::unique_ptr<lodax::Lodax> record{reader.ReadRecord(text, offset)}) ++count;
        if (count != kRecords) state.SkipWithError("XML records did not read back");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_JsonWrite);
BENCHMARK(BM_JsonRead);
BENCHMARK(BM_XmlWrite);
BENCHMARK(BM_XmlRead);

}  // namespace

BENCHMARK_MAIN();
