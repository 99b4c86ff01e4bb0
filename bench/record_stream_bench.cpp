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
#include "loopback_records.h"
#include "lodax/lodax.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/record/compat_lodax.h"

namespace {

using loopback_records::capture_records;
using loopback_records::framed_bytes;
using loopback_records::FrameReader;
using loopback_records::kDistinctRecords;
using loopback_records::WireImage;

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

Rate frames_rate(const WireImage& image, int records) {
    const std::vector<char> framed = framed_bytes(image);
    Pair pair;
    const int passes = (records + kDistinctRecords - 1) / kDistinctRecords;
    long got = 0;
    Elapsed elapsed = timed_transfer(framed, passes, pair.a, [&] {
        FrameReader reader(pair.b);
        std::vector<char> message;
        for (int i = 0; i < passes * kDistinctRecords; ++i) {
            if (!reader.message(message)) break;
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
