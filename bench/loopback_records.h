// The job records both loopback benchmarks send (record_stream_bench and
// reli_sock_bench's BM_Loopback pair): a deterministic set of queued jobs'
// records, the byte image a message stream puts on the wire for them, the
// same bytes as plain length-framed messages, and a plain reader of such
// frames.
#ifndef BENCH_LOOPBACK_RECORDS_H
#define BENCH_LOOPBACK_RECORDS_H

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "loopback_pair.h"
#include "varkel_io/messaging/lodax_wire.h"
#include "varkel_io/messaging/reli_sock.h"
#include "varkel_utils/record/compat_lodax.h"

namespace loopback_records {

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
inline void fill_job(compat_lodax::Lodax& r, int i, Numbers& rng) {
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

inline WireImage capture_records() {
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

// The image's messages, each behind its 4-byte length in network order.
inline std::vector<char> framed_bytes(const WireImage& image) {
    std::vector<char> framed;
    for (uint32_t size : image.message_sizes) {
        uint32_t net = htonl(size);
        framed.insert(framed.end(), reinterpret_cast<char*>(&net), reinterpret_cast<char*>(&net) + 4);
        framed.insert(framed.end(), size, 'm');
    }
    return framed;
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

    // The next framed message into `out`.
    bool message(std::vector<char>& out) {
        uint32_t net = 0;
        if (!take(&net, 4)) return false;
        out.resize(ntohl(net));
        return take(out.data(), out.size());
    }

private:
    int fd_;
    std::vector<char> buffer_;
    size_t start_ = 0, end_ = 0;
};

}  // namespace loopback_records

#endif
