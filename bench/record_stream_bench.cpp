// Job records received over a loopback TCP message stream against the same
// bytes as plain length-framed messages over the same kind of socket, in
// interleaved rounds in one program.  The records (42 attributes each, like
// a queued job's) are put once, before timing, through a message stream
// into a byte image of exactly what such a stream sends; each round a
// sender thread writes that image to the socket while the measured side
// reads: getLodax into a record that is then freed, with the expression
// cache on as programs have it by default.  The reference reads the same
// number of messages of the same sizes, each behind a 4-byte length, through
// a buffer filled by large socket reads.
// Prints each round's two rates and their ratio, by the wall clock and by
// the processor time of the whole program (both ends; other programs'
// turns on a shared CPU do not count there), the median ratios, and the
// heap in use before and after a stream of 100,000 records read and freed
// (two such streams).
// Run pinned to one CPU (taskset -c N) so both ends share it.
//   record_stream_bench [ROUNDS (default 5)] [RECORDS a round (default 20000)]
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "loopback_pair.h"
#include "lodax/lodax.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

constexpr int kDistinctRecords = 10000;

// A deterministic stream of numbers for the records' varying values.
struct Numbers {
    uint64_t state = 1;
    uint64_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 33;
    }
    long long below(long long n) { return static_cast<long long>(next() % static_cast<uint64_t>(n)); }
};

// A queued job's record: 42 attributes, most of them literals that differ
// from job to job, a list and three expressions shared by many jobs.
void fill_job(compat_lodax::Lodax& r, int i, Numbers& rng) {
    static const char* const kUsers[] = {"alice", "bob", "carol", "dave", "erin", "frank"};
    static const char* const kRequirements[] = {
        "(TARGET.OpSys == \"LINUX\") && (TARGET.Arch == \"X86_64\") && (TARGET.Memory >= RequestMemory)",
        "(TARGET.HasDocker =?= true) && (TARGET.Memory >= RequestMemory) && (TARGET.Cpus >= RequestCpus)",
        "(TARGET.GPUs >= RequestGPUs) && (TARGET.Memory >= RequestMemory)",
    };
    const std::string user = kUsers[rng.below(6)];
    const long long cluster = 1000 + i / 10, proc = i % 10;
    const long long qdate = 1700000000 - rng.below(7 * 86400);
    const long long run = 1 + rng.below(9999);
    const int tmpl = static_cast<int>(rng.below(3));
    r.InsertLiteral("MyType", std::string("Job"));
    r.InsertLiteral("TargetType", std::string("Machine"));
    r.InsertLiteral("ClusterId", cluster);
    r.InsertLiteral("ProcId", proc);
    r.InsertLiteral("GlobalJobId", "submit01.pool.example.org#" + std::to_string(cluster) + "." + std::to_string(proc) +
                                       "#" + std::to_string(qdate));
    r.InsertLiteral("Owner", user);
    r.InsertLiteral("User", user + "@pool.example.org");
    r.InsertLiteral("AcctGroup", std::string(rng.below(2) ? "Physics" : "Chemistry"));
    r.InsertLiteral("Cmd", "/home/" + user + "/analysis/run.sh");
    r.InsertLiteral("Args", "--input data_" + std::to_string(run % 1000) + ".root --events " +
                                std::to_string(1000 + rng.below(99000)));
    r.InsertLiteral("Iwd", "/home/" + user + "/analysis");
    r.InsertLiteral("Env", std::string("OMP_NUM_THREADS=4;PATH=/usr/bin:/bin"));
    r.InsertLiteral("Out", "out." + std::to_string(proc) + ".txt");
    r.InsertLiteral("Err", "err." + std::to_string(proc) + ".txt");
    r.InsertLiteral("UserLog", "/home/" + user + "/analysis/job.log");
    r.InsertLiteral("Description", "nightly reprocessing " + std::to_string(run));
    r.InsertLiteral("RequestMemory", 1024LL << rng.below(4));
    r.InsertLiteral("RequestCpus", 1LL << rng.below(3));
    r.InsertLiteral("RequestDisk", 100000 + rng.below(19900000));
    r.InsertLiteral("RequestGPUs", tmpl == 2 ? 1LL : 0LL);
    r.InsertLiteral("ImageSize", 1000 + rng.below(3999000));
    r.InsertLiteral("DiskUsage", 1000 + rng.below(1999000));
    r.InsertLiteral("JobStatus", 1 + rng.below(2));
    r.InsertLiteral("JobUniverse", 5LL);
    r.InsertLiteral("JobPrio", rng.below(3) * 5);
    r.InsertLiteral("QDate", qdate);
    r.InsertLiteral("EnteredCurrentStatus", qdate + rng.below(3600));
    r.InsertLiteral("NumJobStarts", rng.below(3));
    r.InsertLiteral("RunCount", rng.below(3));
    r.InsertLiteral("ShouldTransferFiles", std::string("YES"));
    r.InsertLiteral("WhenToTransferOutput", std::string("ON_EXIT"));
    r.InsertLiteral("TransferInput", "data_" + std::to_string(run % 1000) + ".root,calib.db");
    r.InsertLiteral("FileSystemDomain", std::string("pool.example.org"));
    r.InsertLiteral("LeaveJobInQueue", false);
    r.InsertLiteral("OnExitRemove", true);
    r.InsertLiteral("ContainerImage", std::string(tmpl == 1 ? "python:3.11" : ""));
    r.InsertExprText("Tags", rng.below(2) ? "{ \"batch\", \"analysis\" }" : "{ \"batch\", \"simulation\" }");
    r.InsertLiteral("CumulativeSlotTime", static_cast<double>(rng.below(50000)) / 10.0);
    r.InsertLiteral("RemoteWallClockTime", 0.0);
    r.InsertExprText("PeriodicRemove", "(JobStatus == 5) && (time() - EnteredCurrentStatus > 86400)");
    r.InsertExprText("Requirements", kRequirements[tmpl]);
    r.InsertExprText("Rank", rng.below(2) ? "TARGET.Mips" : "TARGET.Memory");
}

// What a message stream puts on the wire for each record, captured from a
// real stream, and each message's size.
struct WireImage {
    std::vector<char> bytes;
    std::vector<uint32_t> message_sizes;
};

WireImage capture_records() {
    WireImage image;
    Pair pair;
    ReliSock out;
    out.assign_descriptor(pair.a);
    pair.a = -1;
    out.encode();
    Numbers rng;
    std::thread reader([&] {
        char buffer[65536];
        ssize_t n;
        while ((n = recv(pair.b, buffer, sizeof buffer, 0)) > 0)
            image.bytes.insert(image.bytes.end(), buffer, buffer + n);
    });
    for (int i = 0; i < kDistinctRecords; ++i) {
        compat_lodax::Lodax record;
        fill_job(record, i, rng);
        if (!putLodax(&out, record) || !out.end_of_message()) {
            fprintf(stderr, "putLodax failed\n");
            exit(1);
        }
    }
    out.close();
    reader.join();
    // The framed reference sends the same total in the same number of
    // messages, split evenly.
    const size_t each = image.bytes.size() / kDistinctRecords;
    image.message_sizes.assign(kDistinctRecords, static_cast<uint32_t>(each));
    image.message_sizes.back() += static_cast<uint32_t>(image.bytes.size() - each * kDistinctRecords);
    return image;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double process_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Items a second by the wall clock and by the program's processor time.
struct Rate {
    double wall = 0;
    double cpu = 0;
};

struct Elapsed {
    double wall = 0;
    double cpu = 0;
    Rate rate_of(double items) const { return {items / wall, items / cpu}; }
};

// The image written `passes` times by a thread while `read` takes it in.
template <typename Read>
Elapsed timed_transfer(const std::vector<char>& bytes, int passes, int fd_out, Read read) {
    const double cpu_start = process_seconds();
    auto start = std::chrono::steady_clock::now();
    std::thread sender([&] {
        for (int p = 0; p < passes; ++p) {
            if (!send_all(fd_out, bytes.data(), bytes.size())) return;
        }
    });
    read();
    sender.join();
    return {seconds_since(start), process_seconds() - cpu_start};
}

// Records per second through getLodax, each record freed after it is read.
Rate records_rate(const WireImage& image, int records) {
    Pair pair;
    ReliSock in;
    in.assign_descriptor(pair.b);
    pair.b = -1;
    in.decode();
    const int passes = (records + kDistinctRecords - 1) / kDistinctRecords;
    long got = 0;
    Elapsed elapsed = timed_transfer(image.bytes, passes, pair.a, [&] {
        for (int i = 0; i < passes * kDistinctRecords; ++i) {
            compat_lodax::Lodax record;
            if (!getLodax(&in, record) || !in.end_of_message()) break;
            ++got;
        }
    });
    if (got != passes * kDistinctRecords) fprintf(stderr, "records: read %ld of %d\n", got, passes * kDistinctRecords);
    return elapsed.rate_of(static_cast<double>(got));
}

// A plain reader of framed messages: the socket read in large pieces, the
// frames taken from the buffer.
class FrameReader {
public:
    explicit FrameReader(int fd) : fd_(fd), buffer_(65536) {}
    bool take(void* out, size_t n) {
        char* p = static_cast<char*>(out);
        while (n > 0) {
            if (start_ == end_) {
                ssize_t r = recv(fd_, buffer_.data(), buffer_.size(), 0);
                if (r <= 0) return false;
                start_ = 0;
                end_ = static_cast<size_t>(r);
            }
            const size_t piece = std::min(n, end_ - start_);
            memcpy(p, buffer_.data() + start_, piece);
            start_ += piece;
            p += piece;
            n -= piece;
        }
        return true;
    }

private:
    int fd_;
    std::vector<char> buffer_;
    size_t start_ = 0, end_ = 0;
};

// Messages per second of the same bytes as length-framed messages.
Rate frames_rate(const WireImage& image, int records) {
    std::vector<char> framed;
    for (uint32_t size : image.message_sizes) {
        uint32_t net = htonl(size);
        framed.insert(framed.end(), reinterpret_cast<char*>(&net), reinterpret_cast<char*>(&net) + 4);
        framed.insert(framed.end(), size, 'm');
    }
    Pair pair;
    const int passes = (records + kDistinctRecords - 1) / kDistinctRecords;
    long got = 0;
    Elapsed elapsed = timed_transfer(framed, passes, pair.a, [&] {
        FrameReader reader(pair.b);
        std::vector<char> message;
        for (int i = 0; i < passes * kDistinctRecords; ++i) {
            uint32_t net = 0;
            if (!reader.take(&net, 4)) break;
            message.resize(ntohl(net));
            if (!reader.take(message.data(), message.size())) break;
            ++got;
        }
    });
    return elapsed.rate_of(static_cast<double>(got));
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

size_t heap_in_use() {
    malloc_trim(0);
    return mallinfo2().uordblks;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    const int records = argc > 2 ? std::max(kDistinctRecords, atoi(argv[2])) : 2 * kDistinctRecords;
    // The records are made with the cache off, so that no entry of theirs
    // outlives them; the reading side has it on, as programs do by default.
    lodax::Lodax::SetExpressionCaching(false);
    const WireImage image = capture_records();
    lodax::Lodax::SetExpressionCaching(true);
    printf("# %d records of 42 attributes, %zu bytes on the wire (%zu a record); %d records a round\n",
           kDistinctRecords, image.bytes.size(), image.bytes.size() / kDistinctRecords, records);
    records_rate(image, kDistinctRecords);  // warm-up
    std::vector<double> ratios, cpu_ratios;
    for (int r = 1; r <= rounds; ++r) {
        const Rate frames = frames_rate(image, records);
        const Rate got = records_rate(image, records);
        ratios.push_back(got.wall / frames.wall);
        cpu_ratios.push_back(got.cpu / frames.cpu);
        printf(
            "round %d: records %.0f/s  plain frames %.0f/s  ratio %.4f  |  by processor time: records %.0f/s  "
            "plain frames %.0f/s  ratio %.4f\n",
            r, got.wall, frames.wall, ratios.back(), got.cpu, frames.cpu, cpu_ratios.back());
        fflush(stdout);
    }
    printf("record_stream ratio median=%.4f over %d rounds (by processor time %.4f)\n", median(ratios), rounds,
           median(cpu_ratios));

    // Twice: what the first stream leaves that the second does not is held
    // once (caches of the first use), not per record.
    for (int pass = 1; pass <= 2; ++pass) {
        const size_t before = heap_in_use();
        records_rate(image, 100000);
        const size_t after = heap_in_use();
        printf("heap in use before 100,000 records read and freed: %zu bytes; after: %zu bytes\n", before, after);
    }
    return 0;
}
