// LongMsgTable: the long UDP messages a socket is reassembling, in 7
// buckets chosen from their ids.  Filing a fragment finds its message (or
// starts one) and drops, on the way, every other message of the bucket whose
// last fragment is older than the stale time.
//
// Invariants: a peer cannot make the table hold more than its limits:
// fragments per message (a sequence number at or past the limit is
// dropped), messages waiting and payload bytes held.  When a new fragment
// would pass a limit, stale messages of every bucket go first; if that is
// not enough the fragment is dropped, never a message already waiting.
// Time comes from the clock seam.
#ifndef VARKEL_IO_LONG_MSG_TABLE_H
#define VARKEL_IO_LONG_MSG_TABLE_H

#include <cstdint>
#include <ctime>
#include <list>
#include <memory>

#include "varkel_io/messaging/internal/safe_msg.h"

struct LongMsgLimits {
    int max_fragments = 8192;
    int max_messages = 256;
    int64_t max_bytes = 64 * 1024 * 1024;
    // UDP_REASSEMBLY_MAX_FRAGMENTS, UDP_REASSEMBLY_MAX_MESSAGES and
    // UDP_REASSEMBLY_MAX_BYTES over the defaults above.
    static LongMsgLimits from_config();
};

// Security data of the datagram that brought a fragment.
struct FragmentSecurity {
    const char* md_key_id = nullptr;
    const unsigned char* md = nullptr;
    const char* enc_key_id = nullptr;
};

// Process-wide counts of the UDP receive path, for whoever wants to read
// them: datagrams filed, long messages completed and stale ones dropped,
// with the running average sizes of both.
struct UdpMessageStats {
    long datagrams = 0;
    long completed = 0;
    long deleted = 0;
    double average_completed = 0;
    double average_deleted = 0;
};
UdpMessageStats& udp_message_stats();
void clear_udp_message_stats();

class LongMsgTable {
public:
    static constexpr int bucket_count = 7;

    LongMsgTable(const LongMsgLimits& limits, int stale_seconds);
    ~LongMsgTable();
    LongMsgTable(const LongMsgTable&) = delete;
    LongMsgTable& operator=(const LongMsgTable&) = delete;

    // Files one fragment; answers the message it completed, else null.  The
    // message stays in the table until removed.
    _varkelInMsg* file(const _varkelMsgID& id, bool last, int seq, int len, const char* data,
                       const FragmentSecurity& security);
    void remove(const _varkelInMsg* msg);
    void clear();

    int messages() const { return messages_; }
    int64_t bytes() const { return bytes_; }
    static int bucket_of(const _varkelMsgID& id);

private:
    using Bucket = std::list<std::unique_ptr<_varkelInMsg>>;

    bool stale(const _varkelInMsg& msg, time_t now) const { return now - msg.last_time() > stale_seconds_; }
    void drop_stale(Bucket& bucket, const _varkelMsgID* keep, time_t now);
    bool make_room(int64_t more_bytes, bool new_message, time_t now);

    LongMsgLimits limits_;
    int stale_seconds_;
    Bucket buckets_[bucket_count];
    int messages_ = 0;
    int64_t bytes_ = 0;
};

#endif
