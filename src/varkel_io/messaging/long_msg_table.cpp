// LongMsgTable: filing fragments, dropping stale messages, and the limits
// (see the header).
#include "varkel_io/messaging/internal/long_msg_table.h"

#include <cstdlib>

#include "platform/clock_seam.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"

namespace {

// Collects the fragments of datagram messages until a message is complete. `file` hashes the
// message id to one bucket, drops stale messages there, checks the limits, stores the fragment and
// hands back the message once nothing is missing. A completed message stays in the table, and
// counts against the limits, until `remove` takes it out. `bytes_` and `messages_` mirror what the
// buckets hold, so code that adds or erases a message must adjust both. The statistics are shared
// by all tables in the process.
UdpMessageStats g_stats;

// Running mean without stored samples: an average of 10 over 2 messages and a new size of 40 give
// (40 + 2 * 10) / 3 = 20. The count must rise only after the division has used its old value.
void add_to_average(double& average, long& count, double size) {
    average = (size + static_cast<double>(count) * average) / static_cast<double>(count + 1);
    ++count;
}

}  // namespace

UdpMessageStats& udp_message_stats() { return g_stats; }

void clear_udp_message_stats() { g_stats = UdpMessageStats(); }

LongMsgLimits LongMsgLimits::from_config() {
    LongMsgLimits limits;
    limits.max_fragments = param_get_int("UDP_REASSEMBLY_MAX_FRAGMENTS", 8192, 1, 65536);
    limits.max_messages = param_get_int("UDP_REASSEMBLY_MAX_MESSAGES", 256, 1);
    limits.max_bytes = param_get_int("UDP_REASSEMBLY_MAX_BYTES", 64 * 1024 * 1024, safe_msg::kMaxPacketSize);
    return limits;
}

LongMsgTable::LongMsgTable(const LongMsgLimits& limits, int stale_seconds)
    : limits_(limits), stale_seconds_(stale_seconds) {}

LongMsgTable::~LongMsgTable() = default;

// Equal ids must give equal buckets, because `file` and `remove` search only the one bucket
// computed here.
int LongMsgTable::bucket_of(const _varkelMsgID& id) {
    // The sum wraps as 32-bit signed arithmetic; its magnitude is taken in
    // 64 bits, so even the most negative sum gives a bucket.
    const auto sum = static_cast<int32_t>(static_cast<uint32_t>(id.ip_addr) + static_cast<uint32_t>(id.time) +
                                          static_cast<uint32_t>(id.msgNo));
    return static_cast<int>(std::llabs(static_cast<long long>(sum)) % bucket_count);
}

// Erases the stale messages of one bucket, sparing the one whose id is `keep`, so that a late
// fragment can still join its message.
void LongMsgTable::drop_stale(Bucket& bucket, const _varkelMsgID* keep, time_t now) {
    for (auto it = bucket.begin(); it != bucket.end();) {
        _varkelInMsg& msg = **it;
        if ((keep && msg.id() == *keep) || !stale(msg, now)) {
            ++it;
            continue;
        }
        dprintf(D_NETWORK, "found timed out msg: cur=%lu, msg=%lu\n", static_cast<unsigned long>(now),
                static_cast<unsigned long>(msg.last_time()));
        dprintf(D_NETWORK, "Deleting timeouted message:\n");
        msg.dumpMsg();
        // The length is read for the average and the byte count before the erase, which destroys
        // the message `msg` refers to.
        add_to_average(g_stats.average_deleted, g_stats.deleted, static_cast<double>(msg.msg_length()));
        bytes_ -= msg.msg_length();
        --messages_;
        it = bucket.erase(it);
    }
}

// Sweeps every bucket only when the first check fails. Reaching the byte limit exactly still fits:
// with a limit of 1000 and 900 held, 100 more bytes pass and 101 do not.
bool LongMsgTable::make_room(int64_t more_bytes, bool new_message, time_t now) {
    auto fits = [&] {
        return bytes_ + more_bytes <= limits_.max_bytes && (!new_message || messages_ < limits_.max_messages);
    };
    if (fits()) return true;
    for (Bucket& bucket : buckets_) drop_stale(bucket, nullptr, now);
    return fits();
}

// Null means either that the message still lacks fragments or that this fragment was refused; the
// caller cannot tell which.
_varkelInMsg* LongMsgTable::file(const _varkelMsgID& id, bool last, int seq, int len, const char* data,
                                 const FragmentSecurity& security) {
    if (seq < 0 || len <= 0) return nullptr;
    const time_t now = static_cast<time_t>(clock_services().now());
    Bucket& bucket = buckets_[bucket_of(id)];
    drop_stale(bucket, &id, now);
    _varkelInMsg* msg = nullptr;
    for (const std::unique_ptr<_varkelInMsg>& candidate : bucket) {
        if (candidate->id() == id) {
            msg = candidate.get();
            break;
        }
    }
    // Sequence numbers start at 0, so a limit of 8192 accepts 0 to 8191.
    if (seq >= limits_.max_fragments) {
        dprintf(D_NETWORK, "UDP: dropping fragment %d, past the limit of %d fragments per message\n", seq,
                limits_.max_fragments);
        return nullptr;
    }
    if (!make_room(len, msg == nullptr, now)) {
        dprintf(D_NETWORK, "UDP: dropping a fragment: %d messages and %lld bytes already wait for reassembly\n",
                messages_, static_cast<long long>(bytes_));
        return nullptr;
    }
    bool done;
    if (msg) {
        // The growth is measured rather than assumed to be `len`, since a fragment may not be
        // stored: 500 bytes before and 700 after add 200, a repeated fragment adds 0.
        const long before = msg->msg_length();
        done = msg->addPacket(last, seq, len, data);
        const long added = msg->msg_length() - before;
        bytes_ += added;
        // Fragment 0 brings the message's security header; a copy of it
        // that was not stored brings nothing.
        if (seq == 0 && added > 0) msg->set_sec(security.md_key_id, security.md, security.enc_key_id);
    } else {
        bucket.push_back(std::make_unique<_varkelInMsg>(id, last, seq, len, data, security.md_key_id, security.md,
                                                        security.enc_key_id));
        msg = bucket.back().get();
        ++messages_;
        bytes_ += len;
        // A message sent as a single fragment is already complete here.
        done = msg->complete();
    }
    if (!done) return nullptr;
    add_to_average(g_stats.average_completed, g_stats.completed, static_cast<double>(msg->msg_length()));
    return msg;
}

// Matches by address, but reads the id to find the bucket, so the pointer must still be live. Null
// is ignored.
void LongMsgTable::remove(const _varkelInMsg* msg) {
    if (!msg) return;
    Bucket& bucket = buckets_[bucket_of(msg->id())];
    for (auto it = bucket.begin(); it != bucket.end(); ++it) {
        if (it->get() == msg) {
            bytes_ -= msg->msg_length();
            --messages_;
            bucket.erase(it);
            return;
        }
    }
}

void LongMsgTable::clear() {
    for (Bucket& bucket : buckets_) bucket.clear();
    messages_ = 0;
    bytes_ = 0;
}
