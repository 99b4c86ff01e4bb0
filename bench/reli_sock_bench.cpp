// The TCP message stream against raw send/recv on the same kind of loopback
// socket pair: messages per second for one integer, MB/s for 1 MiB
// messages (digest off and on), and putLodax + getLodax records per second
// for job-sized and machine-sized records.  Each iteration sends a batch of
// messages and waits for the receiver's acknowledgement, so the figure
// covers delivery, not just queueing.  BM_LoopbackRecords against
// BM_LoopbackPlainMessages: job records read off a loopback message stream
// against the same bytes as plain framed messages, both by the processor
// time of the whole program (both ends); BM_LoopbackStreamMessages takes
// the same messages off the same stream undecoded, the part that is the
// stream, and BM_MemoryRecords reads the same records from memory, the part
// that is building them.  BM_LoopbackRecords runs with the expression
// cache off (the library's default) and on.  The peers a user would pick
// for the same job (built when their packages are present): the same
// records as JSON lines over the same kind of socket, each line parsed into
// a DOM by simdjson (one parser, reused) and by nlohmann::json; and
//   reli_sock_bench --write-json-lines FILE
// writes those lines for the Python peer (json_lines_reference.py).  Run
// pinned to one CPU (taskset) so both ends share it, as
// docs/performance.md records.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback_json_lines.h"
#include "loopback_pair.h"
#include "loopback_records.h"
#include "lodax/lodax.h"
#include "varkel_io/messaging/cipher_key.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/memory_stream.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/record/compat_lodax.h"

#ifdef VARKEL_BENCH_JSON_PEERS
#include <nlohmann/json.hpp>
#include <simdjson.h>
#endif

namespace {

// One side of a measured transfer: raw bytes or the message stream.
struct Endpoints {
    virtual ~Endpoints() = default;
    virtual bool send_message(const std::vector<char>& message) = 0;
    virtual bool receive_message(std::vector<char>& message) = 0;
    int sender_fd = -1;
    int receiver_fd = -1;
};

struct RawEndpoints : Endpoints {
    Pair pair;
    RawEndpoints() {
        sender_fd = pair.a;
        receiver_fd = pair.b;
    }
    bool send_message(const std::vector<char>& m) override { return send_all(sender_fd, m.data(), m.size()); }
    bool receive_message(std::vector<char>& m) override { return recv_all(receiver_fd, m.data(), m.size()); }
};

struct StreamEndpoints : Endpoints {
    Pair pair;
    ReliSock out, in;
    explicit StreamEndpoints(bool digest) {
        out.assign_descriptor(pair.a);
        in.assign_descriptor(pair.b);
        sender_fd = pair.a;
        receiver_fd = pair.b;
        pair.a = pair.b = -1;  // the sockets own them now
        if (digest) {
            CipherKey key(reinterpret_cast<const unsigned char*>("bench-digest-key"), 16, CIPHER_NONE, 0);
            out.set_client_side(true);
            out.set_digest_mode(1, &key, nullptr);
            in.set_digest_mode(1, &key, nullptr);
        }
        out.encode();
        in.decode();
    }
    bool send_message(const std::vector<char>& m) override {
        if (m.size() == 8) {
            int value = 5;
            return out.code(value) && out.end_of_message();
        }
        return out.write_bytes(m.data(), static_cast<int>(m.size())) == static_cast<int>(m.size()) &&
               out.end_of_message();
    }
    bool receive_message(std::vector<char>& m) override {
        if (m.size() == 8) {
            int value = 0;
            return in.code(value) && in.end_of_message();
        }
        return in.get_bytes(m.data(), static_cast<int>(m.size())) == static_cast<int>(m.size()) && in.end_of_message();
    }
};

// Sends `batch` messages per iteration; the receiver thread acknowledges
// each batch with one byte on the same connection.  A raw one-integer
// message is the 13 bytes the stream puts on the wire for it.
void run_transfer(benchmark::State& state, Endpoints& ends, size_t message_size, int batch) {
    std::vector<char> message(message_size, 'm');
    std::thread receiver([&] {
        std::vector<char> in(message_size);
        while (true) {
            for (int i = 0; i < batch; ++i) {
                if (!ends.receive_message(in)) return;
            }
            char ack = 1;
            if (!send_all(ends.receiver_fd, &ack, 1)) return;
        }
    });
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) ends.send_message(message);
        char ack = 0;
        recv_all(ends.sender_fd, &ack, 1);
    }
    shutdown(ends.sender_fd, SHUT_RDWR);
    receiver.join();
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * static_cast<int64_t>(message_size == 13 ? 8 : message_size));
}

constexpr int kIntBatch = 2000;
constexpr int kMiB = 1 << 20;
constexpr int kMiBBatch = 16;

void BM_RawInt(benchmark::State& state) {
    RawEndpoints ends;
    run_transfer(state, ends, 13, kIntBatch);
}
void BM_StreamInt(benchmark::State& state) {
    StreamEndpoints ends(state.range(0) != 0);
    run_transfer(state, ends, 8, kIntBatch);
}
void BM_RawMiB(benchmark::State& state) {
    RawEndpoints ends;
    run_transfer(state, ends, kMiB, kMiBBatch);
}
void BM_StreamMiB(benchmark::State& state) {
    StreamEndpoints ends(state.range(0) != 0);
    run_transfer(state, ends, kMiB, kMiBBatch);
}

// Records shaped like a job record (about 80 attributes) and a machine
// record (about 160): integers, reals, booleans, strings, lists and
// expressions referring to other attributes.
compat_lodax::Lodax typical_record(int attributes) {
    compat_lodax::Lodax r;
    for (int i = 0; i < attributes; ++i) {
        std::string name = "Field" + std::to_string(i);
        switch (i % 6) {
            case 0: r.InsertLiteral(name, static_cast<long long>(i) * 1234567); break;
            case 1: r.InsertLiteral(name, std::string("some text value number ") + std::to_string(i)); break;
            case 2: r.InsertLiteral(name, i % 4 == 0); break;
            case 3: r.InsertLiteral(name, i * 0.25); break;
            case 4: r.InsertExprText(name, "Field0 > 100 && Field3 < 2.5 || Field1 == \"x\""); break;
            default: r.InsertExprText(name, "{ \"alpha\", \"beta\", \"gamma\" }"); break;
        }
    }
    return r;
}

void run_records(benchmark::State& state, int attributes, int options) {
    compat_lodax::Lodax record = typical_record(attributes);
    MemoryStream wire;
    for (auto _ : state) {
        wire.set_bytes({});
        putLodax(&wire, record, 0, nullptr);
        MemoryStream in(wire.bytes());
        compat_lodax::Lodax back;
        bool ok = options < 0 ? getLodax(&in, back) : getLodax(&in, back, options);
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_JobRecord(benchmark::State& state) { run_records(state, 80, static_cast<int>(state.range(0))); }
void BM_MachineRecord(benchmark::State& state) { run_records(state, 160, static_cast<int>(state.range(0))); }
// A record past the size the reader reserves before its lines come.
void BM_LargeRecord(benchmark::State& state) { run_records(state, 2000, static_cast<int>(state.range(0))); }

// Sets the expression cache for its lifetime.
class ExpressionCacheAs {
public:
    explicit ExpressionCacheAs(bool on) : was_(lodax::Lodax::IsExpressionCachingOn()) {
        lodax::Lodax::SetExpressionCaching(on);
    }
    ~ExpressionCacheAs() { lodax::Lodax::SetExpressionCaching(was_); }
    ExpressionCacheAs(const ExpressionCacheAs&) = delete;
    ExpressionCacheAs& operator=(const ExpressionCacheAs&) = delete;

private:
    bool was_;
};

// The records are made with the cache off, so that no entry of theirs
// outlives them.
loopback_records::WireImage make_job_image() {
    ExpressionCacheAs off(false);
    return loopback_records::capture_records();
}

const loopback_records::WireImage& job_image() {
    static const loopback_records::WireImage image = make_job_image();
    return image;
}

// A sender thread writes `bytes` once for every iteration the run will
// take while each iteration reads one pass of it (`read_pass`); items are
// the messages read.
template <typename ReadPass>
void run_loopback(benchmark::State& state, Pair& pair, const std::vector<char>& bytes, ReadPass read_pass) {
    const benchmark::IterationCount passes = state.max_iterations;
    std::thread sender([&] {
        for (benchmark::IterationCount p = 0; p < passes; ++p) {
            if (!send_all(pair.a, bytes.data(), bytes.size())) return;
        }
    });
    for (auto _ : state) {
        if (!read_pass()) {
            state.SkipWithError("the loopback stream ended early");
            break;
        }
    }
    shutdown(pair.a, SHUT_RDWR);  // a sender still writing stops
    sender.join();
    state.SetItemsProcessed(state.iterations() * loopback_records::kDistinctRecords);
}

// `in` reads the pair's second end, which it then owns; it reads ahead, as
// a query's reader of many messages in a row does.
void read_from(ReliSock& in, Pair& pair) {
    in.assign_descriptor(pair.b);
    pair.b = -1;
    in.decode();
    in.set_read_ahead(true);
}

// Each record read by getLodax and freed, with the expression cache off
// (argument 0: the library's default, what a program that loads no
// configuration has) or on (1: what the configuration's default sets).
void BM_LoopbackRecords(benchmark::State& state) {
    ExpressionCacheAs cache(state.range(0) != 0);
    Pair pair;
    ReliSock in;
    read_from(in, pair);
    run_loopback(state, pair, job_image().bytes, [&] {
        for (int i = 0; i < loopback_records::kDistinctRecords; ++i) {
            compat_lodax::Lodax record;
            if (!getLodax(&in, record) || !in.end_of_message()) return false;
        }
        return true;
    });
}

// BM_LoopbackStreamMessages: the same messages taken off the same kind of
// stream whole and dropped undecoded, the part of BM_LoopbackRecords that
// is the stream itself.
void BM_LoopbackStreamMessages(benchmark::State& state) {
    Pair pair;
    ReliSock in;
    read_from(in, pair);
    run_loopback(state, pair, job_image().bytes, [&] {
        for (int i = 0; i < loopback_records::kDistinctRecords; ++i) {
            char first = 0;
            if (!in.peek_byte(first)) return false;
            in.end_of_message();  // drops the unread message (and says so)
        }
        return true;
    });
}

// BM_MemoryRecords: the same records read by getLodax from memory, the
// part of BM_LoopbackRecords that is building the records, without the
// socket.
void read_records_from_memory(benchmark::State& state) {
    std::vector<unsigned char> bytes;
    {
        ExpressionCacheAs off(false);
        MemoryStream out;
        loopback_records::Numbers rng;
        for (int i = 0; i < loopback_records::kDistinctRecords; ++i) {
            compat_lodax::Lodax record;
            loopback_records::fill_job(record, i, rng);
            putLodax(&out, record);
        }
        bytes = out.bytes();
    }
    ExpressionCacheAs on(true);
    MemoryStream in;
    for (auto _ : state) {
        state.PauseTiming();
        in.set_bytes(bytes);
        state.ResumeTiming();
        for (int i = 0; i < loopback_records::kDistinctRecords; ++i) {
            compat_lodax::Lodax record;
            if (!getLodax(&in, record)) {
                state.SkipWithError("a record did not read back");
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * loopback_records::kDistinctRecords);
}

// The same number of messages of the same sizes, each behind a 4-byte
// length, through a buffer filled by large socket reads.
void BM_LoopbackPlainMessages(benchmark::State& state) {
    const std::vector<char> framed = loopback_records::framed_bytes(job_image());
    Pair pair;
    loopback_records::FrameReader reader(pair.b);
    std::vector<char> message;
    run_loopback(state, pair, framed, [&] {
        for (int i = 0; i < loopback_records::kDistinctRecords; ++i) {
            if (!reader.message(message)) return false;
        }
        return true;
    });
}

const std::vector<char>& json_lines_image() {
    static const std::vector<char> lines = [] {
        ExpressionCacheAs off(false);
        return loopback_records::json_lines();
    }();
    return lines;
}

#ifdef VARKEL_BENCH_JSON_PEERS
// The JSON lines off the loopback socket, each handed to `parse_line`
// (pointer, size) as it comes; `padding` is what the parser may read past
// a line's end.
template <typename ParseLine>
void run_json_lines(benchmark::State& state, size_t padding, ParseLine parse_line) {
    Pair pair;
    loopback_records::LineReader reader(pair.b, padding);
    run_loopback(state, pair, json_lines_image(), [&] {
        for (int i = 0; i < loopback_records::kDistinctRecords; ++i) {
            const char* line = nullptr;
            size_t size = 0;
            if (!reader.line(&line, &size) || !parse_line(line, size)) return false;
        }
        return true;
    });
}

// One dom::parser for the whole run, as its documentation advises; each
// line is parsed in place (the reader leaves the padding simdjson reads
// past the end), and the record lives until the next line's parse.
void BM_LoopbackJsonLinesSimdjson(benchmark::State& state) {
    simdjson::dom::parser parser;
    run_json_lines(state, simdjson::SIMDJSON_PADDING, [&](const char* line, size_t size) {
        simdjson::dom::element record;
        if (parser.parse(line, size, false).get(record) != simdjson::SUCCESS) return false;
        return record.is_object();
    });
}

// Each line parsed into a nlohmann::json object that is then freed.
void BM_LoopbackJsonLinesNlohmann(benchmark::State& state) {
    run_json_lines(state, 0, [](const char* line, size_t size) {
        nlohmann::json record = nlohmann::json::parse(line, line + size, nullptr, false);
        return record.is_object();
    });
}
#endif

// --write-json-lines FILE: the lines the Python peer reads.
int write_json_lines(const char* path) {
    const std::vector<char>& lines = json_lines_image();
    FILE* file = fopen(path, "wb");
    if (file == nullptr || fwrite(lines.data(), 1, lines.size(), file) != lines.size() || fclose(file) != 0) {
        perror(path);
        return 1;
    }
    return 0;
}

}  // namespace

BENCHMARK(BM_RawInt)->UseRealTime();
BENCHMARK(BM_StreamInt)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_RawMiB)->UseRealTime();
BENCHMARK(BM_StreamMiB)->Arg(0)->Arg(1)->UseRealTime();
// -1: the plain reader; 16: the option reader with quick literals.
BENCHMARK(BM_JobRecord)->Arg(-1)->Arg(LODAX_GET_QUICK_LITERALS);
BENCHMARK(BM_MachineRecord)->Arg(-1)->Arg(LODAX_GET_QUICK_LITERALS);
BENCHMARK(BM_LargeRecord)->Arg(-1)->Arg(LODAX_GET_QUICK_LITERALS);
BENCHMARK(BM_LoopbackRecords)->ArgName("cache")->Arg(0)->Arg(1)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopbackPlainMessages)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopbackStreamMessages)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(read_records_from_memory)->Name("BM_MemoryRecords")->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

#ifdef VARKEL_BENCH_JSON_PEERS
BENCHMARK(BM_LoopbackJsonLinesSimdjson)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopbackJsonLinesNlohmann)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
#endif

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--write-json-lines") == 0) return write_json_lines(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
