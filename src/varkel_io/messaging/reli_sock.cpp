// ReliSock: packets and messages (see the header).  Sending fills one
// packet buffer and sends it when it is full and more bytes come, or when
// the message ends; a large blocking write sends its full packets in
// batches straight from the caller's bytes, which puts the same packets on
// the wire with far fewer system calls.  Receiving reads packet after packet
// into a BufferChain until the last one has come.  A stream reading ahead
// reads whatever has arrived into its input buffer and takes the whole
// packets found there as one message's bytes; what is not whole is read
// the ordinary way, through the same buffer.
#include "varkel_io/messaging/reli_sock.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock_seam.h"
#include "platform/secure_random.h"
#include "varkel_io/messaging/internal/packet_mac.h"
#include "varkel_io/messaging/selector.h"
#include "varkel_io/messaging/stream_auth.h"
#include "varkel_io/messaging/stream_routes.h"
#include "varkel_io/messaging/internal/timed_io.h"
#include "varkel_utils/config/malloc_text.h"
#include "varkel_utils/config/config_memo.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/process/thread_safe_marks.h"

namespace {

// Full packets sent with one write by the batch path.
constexpr int kBatchPackets = 64;
// What one peek at arrived packets may take, and the least it asks for.
constexpr int kPeekBytes = 512 * 1024;
constexpr int kFirstPeekBytes = 64 * 1024;
// What one look at the messages waiting in the socket may copy.
constexpr size_t kLookAheadBytes = 64 * 1024;
// Messages read the ordinary way between two looks when the last look found
// no whole packet: a stream that carries one request at a time pays for a
// look only now and then.
constexpr int kLookEvery = 8;
// Held messages are written once they reach this many bytes.
constexpr size_t kHeldBytes = 64 * 1024;
// Generous bounds on one incoming message; each packet costs a buffer.
constexpr int kDefaultMaxMessageBytes = 512 * 1024 * 1024;
constexpr int kDefaultMaxMessagePackets = 1024 * 1024;

// Readers that skip whole messages drop one per record, so the line costs
// nothing unless its level is on.
void note_unread_rest(Stream& stream, int untouched) {
    if (!is_debug_level_wanted(D_FULLDEBUG)) return;
    const char* peer = stream.peer_text();
    dprintf(D_FULLDEBUG, "Failed to read end of message from %s; %d untouched bytes.\n", peer ? peer : "(null)",
            untouched);
}

uint32_t read_be32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void write_be32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

}  // namespace

class ReliSock::NonBlockingScope {
public:
    NonBlockingScope(ReliSock& sock, bool on) : sock_(sock), saved_(sock.non_blocking_) { sock.non_blocking_ = on; }
    ~NonBlockingScope() { sock_.non_blocking_ = saved_; }
    NonBlockingScope(const NonBlockingScope&) = delete;
    NonBlockingScope& operator=(const NonBlockingScope&) = delete;

private:
    ReliSock& sock_;
    bool saved_;
};

ReliSock::ReliSock() { init(); }

ReliSock::ReliSock(const ReliSock& other) : Sock(other) {
    init();
    MallocText text(other.serialize());
    if (!text || !restore_from_text(text.get())) {
        dprintf(D_ALWAYS, "ReliSock: the copy could not take over the state of the original\n");
    }
}

ReliSock::~ReliSock() {
    close();
    reset_inbound();
}

void ReliSock::init() {
    reset_inbound();
    reset_outbound();
    reset_digests();
    in_.closed = false;
    ignore_next_encode_eom_ = ignore_next_decode_eom_ = false;
    bytes_sent_ = bytes_received_ = 0;
    has_backlog_ = read_would_block_ = non_blocking_ = false;
    is_client_ = false;
    special_state_ = kRelisockNone;
    accept_options_ = AcceptOptions();
    // A stream is set up twice per connect (made, then reset to connect):
    // the limits are read once per configuration change.
    struct MessageLimits {
        int bytes = 0;
        int packets = 0;
    };
    thread_local ConfigMemo<MessageLimits> memo;
    const MessageLimits& limits = memo.get([] {
        MessageLimits l;
        l.bytes = param_get_int("TCP_MESSAGE_MAX_BYTES", kDefaultMaxMessageBytes, kMaxPacketLength);
        l.packets = param_get_int("TCP_MESSAGE_MAX_PACKETS", kDefaultMaxMessagePackets, 1);
        return l;
    });
    max_message_bytes_ = limits.bytes;
    max_message_packets_ = limits.packets;
}

void ReliSock::reset_inbound() {
    delete in_.packet;
    in_.packet = nullptr;
    in_.partial = false;
    in_.remaining = 0;
    in_.end_flag = 0;
    discard_message();
    forget_ahead();
    input_ = InputBuffer();
    read_ahead_ = false;
}

void ReliSock::discard_message() {
    if (ahead_.bytes && in_.packets == 1 && !ahead_.spare) {
        ahead_.spare.reset(in_.message.release_first());
    } else if (input_.bytes && !input_.spare) {
        input_.spare.reset(in_.message.release_first());
        if (input_.spare && input_.spare->capacity() > kReadAheadBytes) input_.spare.reset();
    } else {
        in_.message.reset();
    }
    in_.last = nullptr;
    in_.ready = false;
    in_.packets = 0;
    in_.bytes = 0;
}

void ReliSock::reset_outbound() {
    out_.stash.reset();
    out_.buf = std::make_unique<Buf>(kPacketBufferSize);
}

void ReliSock::reset_digests() {
    in_.digest_mode = out_.digest_mode = 0;
    in_.mac.reset();
    out_.mac.reset();
    in_.sequence = out_.sequence = 0;
    in_.refused = false;
}

Stream* ReliSock::clone() const { return new ReliSock(*this); }

int ReliSock::connect(const char* host, int port, bool non_blocking) {
    init();
    is_client_ = true;
    connect_host_ = host ? host : "";
    return do_connect(host, port, non_blocking);
}

bool ReliSock::close() {
    release_messages();
    reset_inbound();
    reset_outbound();
    // The socket base forgets its digest mode on close; the packets follow.
    reset_digests();
    ignore_next_encode_eom_ = ignore_next_decode_eom_ = false;
    // The next connection may run its own handshake.
    authenticator_.reset();
    auth_in_progress_ = false;
    auth_result_ = -1;
    // A listener made on this stream again hands nothing down until asked.
    accept_options_ = AcceptOptions();
    return Sock::close();
}

// ---------------------------------------------------------------- sending

int ReliSock::header_size() const { return out_.digest_mode == 1 ? kDigestHeaderSize : kPlainHeaderSize; }

bool ReliSock::make_header(unsigned char* header, int end_flag, const unsigned char* payload, int length) {
    header[0] = static_cast<unsigned char>(end_flag);
    write_be32(header + 1, static_cast<uint32_t>(length));
    if (out_.digest_mode != 1) return true;
    if (!out_.mac || !out_.mac->sign(out_.sequence, header, payload, length, header + kPlainHeaderSize)) return false;
    out_.sequence += 1;
    return true;
}

int ReliSock::finish_stash() {
    dprintf(D_NETWORK, "Finishing packet with non-blocking %d.\n", non_blocking_ ? 1 : 0);
    int written = out_.stash->write(peer_text(), fd_, -1, timeout_, non_blocking_);
    if (written >= 0 && out_.stash->consumed()) {
        out_.stash.reset();
        return kPacketDone;
    }
    if (written >= 0 && non_blocking_) return kPacketStillStashed;
    out_.stash.reset();
    return kPacketFailed;
}

int ReliSock::send_packet(int end_flag) {
    if (out_.stash) {
        int stashed = finish_stash();
        if (stashed == kPacketStillStashed) return kPacketStillStashed;
        if (stashed == kPacketFailed) return kPacketFailed;
    }
    if (out_.buf->capacity() != kPacketBufferSize) return send_backlog(end_flag);
    Buf& buf = *out_.buf;
    const int hs = header_size();
    unsigned char header[kDigestHeaderSize];
    const auto* payload = reinterpret_cast<const unsigned char*>(buf.data()) + hs;
    if (!make_header(header, end_flag, payload, buf.length() - hs)) {
        dprintf(D_ALWAYS, "IO: Failed to compute Message Digest/MAC\n");
        return kPacketFailed;
    }
    if (holding_ && !non_blocking_) {
        const bool held = hold_packet(header, hs, buf);
        buf.reset();
        if (held && end_flag) buf.release();
        return held ? kPacketDone : kPacketFailed;
    }
    if (!write_held()) {
        buf.reset();
        return kPacketFailed;
    }
    const int total = buf.length();
    int written = buf.flush(peer_text(), fd_, header, hs, timeout_, non_blocking_);
    if (written == total) {
        if (end_flag) buf.release();
        return kPacketDone;
    }
    if (written < 0 || !non_blocking_) {
        buf.reset();
        return kPacketFailed;
    }
    dprintf(D_NETWORK, "Stashing packet for later due to non-blocking request.\n");
    auto stash = std::make_unique<Buf>(kPacketBufferSize);
    stash->put_force(buf.read_pointer(), buf.remaining());
    buf.reset();
    out_.stash = std::move(stash);
    return kPacketStashed;
}

// A buffer grown by a non-blocking backlog may hold more than one packet
// may carry (1 MiB), so it goes out as ordinary packets, the last with the
// end flag; what cannot be written now becomes the stash.
int ReliSock::send_backlog(int end_flag) {
    if (!write_held()) return kPacketFailed;
    std::unique_ptr<Buf> grown = std::move(out_.buf);
    out_.buf = std::make_unique<Buf>(kPacketBufferSize);
    const int hs = header_size();
    const int payload_size = kPacketBufferSize - hs;
    const auto* payload = reinterpret_cast<const unsigned char*>(grown->data()) + hs;
    const int length = grown->length() - hs;
    const int packets = (length + payload_size - 1) / payload_size;
    auto wire = std::make_unique<Buf>(length + packets * hs);
    for (int offset = 0; offset < length; offset += payload_size) {
        const int piece = std::min(payload_size, length - offset);
        unsigned char header[kDigestHeaderSize];
        if (!make_header(header, offset + piece < length ? 0 : end_flag, payload + offset, piece)) {
            dprintf(D_ALWAYS, "IO: Failed to compute Message Digest/MAC\n");
            return kPacketFailed;
        }
        wire->put_max(header, hs);
        wire->put_max(payload + offset, piece);
    }
    grown.reset();
    int written = wire->write(peer_text(), fd_, -1, timeout_, non_blocking_);
    if (written >= 0 && wire->consumed()) return kPacketDone;
    if (written < 0 || !non_blocking_) return kPacketFailed;
    dprintf(D_NETWORK, "Stashing packet for later due to non-blocking request.\n");
    out_.stash = std::move(wire);
    return kPacketStashed;
}

// Writes every byte the vector names, waiting for room under the stream's
// timeout as the timed write does.
bool ReliSock::write_vector(struct iovec* iov, int count) {
    const int64_t start = clock_services().now();
    while (count > 0) {
        msghdr message{};
        message.msg_iov = iov;
        message.msg_iovlen = static_cast<size_t>(count);
        mark_thread_safe_start("sendmsg");
        ssize_t written = sendmsg(fd_, &message, MSG_NOSIGNAL);
        const int err = errno;
        mark_thread_safe_stop("sendmsg");
        if (written < 0) {
            if (err == EINTR) continue;
            const int64_t left = timeout_ > 0 ? start + timeout_ - clock_services().now() : 0;
            if (socket_error_class(err) == SocketErrorClass::kWouldBlock && (timeout_ <= 0 || left > 0)) {
                Selector selector;
                selector.add_fd(fd_, Selector::IO_WRITE);
                if (timeout_ > 0) selector.set_wait(static_cast<long>(left));
                selector.execute();
                if (selector.any_ready()) continue;
            }
            dprintf(D_ALWAYS, "ReliSock: sending packets to %s failed, errno=%d %s\n", peer_text(), err, strerror(err));
            return false;
        }
        // Step past what went out.
        size_t done = static_cast<size_t>(written);
        while (count > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + done;
            iov->iov_len -= done;
        }
    }
    return true;
}

// The full packet buffer and then every further full packet of the
// caller's bytes (all but the last 1 .. payload-size bytes, which stay for
// the buffer) go out in writes of up to kBatchPackets packets, each packet
// a header and a pointer into the caller's bytes: nothing is copied.
bool ReliSock::write_batch(const unsigned char* data, int count, int& placed) {
    if (!write_held()) return false;
    const int hs = header_size();
    const int payload_size = kPacketBufferSize - hs;
    unsigned char headers[kBatchPackets][kDigestHeaderSize];
    struct iovec iov[2 * kBatchPackets];
    int packets = 0;
    auto add_packet = [&](const unsigned char* payload) {
        if (!make_header(headers[packets], 0, payload, payload_size)) {
            dprintf(D_ALWAYS, "IO: Failed to compute Message Digest/MAC\n");
            return false;
        }
        iov[2 * packets] = {headers[packets], static_cast<size_t>(hs)};
        iov[2 * packets + 1] = {const_cast<unsigned char*>(payload), static_cast<size_t>(payload_size)};
        ++packets;
        return true;
    };
    auto flush = [&]() {
        bool sent = packets == 0 || write_vector(iov, 2 * packets);
        packets = 0;
        return sent;
    };
    bool ok = add_packet(reinterpret_cast<const unsigned char*>(out_.buf->data()) + hs);
    while (ok && count - placed > payload_size) {
        if (packets == kBatchPackets) {
            ok = flush();
            out_.buf->reset();
        }
        if (ok) ok = add_packet(data + placed);
        if (ok) placed += payload_size;
    }
    ok = flush() && ok;
    out_.buf->reset();
    return ok;
}

// A packet (its header, then the buffer's payload) joins the held bytes;
// they are written once they reach the limit.
bool ReliSock::hold_packet(const unsigned char* header, int header_bytes, Buf& buf) {
    const int hs = header_size();
    held_.append(reinterpret_cast<const char*>(header), static_cast<size_t>(header_bytes));
    held_.append(buf.data() + hs, static_cast<size_t>(buf.length() - hs));
    return held_.size() < kHeldBytes || write_held();
}

// The held bytes, by the timed write; they are dropped either way (after a
// failure the stream is out of step).
bool ReliSock::write_held_bytes() {
    const bool written = varkel_write(peer_text(), fd_, held_.data(), static_cast<int>(held_.size()), timeout_, 0,
                                      false) == static_cast<int>(held_.size());
    held_.clear();
    return written;
}

bool ReliSock::release_messages() {
    holding_ = false;
    return write_held();
}

int ReliSock::write_bytes(const void* data, int count) {
    if (count <= 0) {
        ignore_next_encode_eom_ = false;
        return 0;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::unique_ptr<unsigned char, void (*)(void*)> enciphered(nullptr, &free);
    if (!wire_bytes(bytes, count, enciphered)) return -1;
    ignore_next_encode_eom_ = false;
    const int payload_size = kPacketBufferSize - header_size();
    int placed = 0;
    while (placed < count) {
        Buf& buf = *out_.buf;
        if (buf.length() == buf.capacity()) {
            if (!non_blocking_ && !out_.stash && buf.capacity() == kPacketBufferSize && count - placed > payload_size) {
                if (!write_batch(bytes, count, placed)) return 0;
                continue;
            }
            int sent = send_packet(0);
            if (sent == kPacketStillStashed) {
                // Grown by doubling: a backlog fed by many small writes
                // must not copy the whole buffer for each of them.
                Buf& backlog = *out_.buf;
                const int needed = backlog.length() + (count - placed);
                if (needed > backlog.capacity()) backlog.grow(std::max(needed, 2 * backlog.capacity()));
                backlog.put_max(bytes + placed, count - placed);
                has_backlog_ = true;
                break;
            }
            if (sent == kPacketFailed) return 0;
        }
        Buf& target = *out_.buf;
        if (target.length() == 0) target.seek(header_size());
        placed += target.put_max(bytes + placed, count - placed);
    }
    bytes_sent_ += static_cast<float>(count);
    return count;
}

bool ReliSock::end_of_message() {
    NonBlockingScope scope(*this, false);
    reset_crypto_state();
    switch (_coding) {
        case stream_encode: {
            if (ignore_next_encode_eom_) {
                ignore_next_encode_eom_ = false;
                return true;
            }
            if (out_.buf->length() > 0) {
                int sent = send_packet(1);
                if (sent == kPacketStashed || sent == kPacketStillStashed) has_backlog_ = true;
                return sent != kPacketFailed;
            }
            bool allowed = allow_empty_message_ != 0;
            clear_allow_empty_message();
            return allowed;
        }
        case stream_decode: {
            if (ignore_next_decode_eom_) {
                ignore_next_decode_eom_ = false;
                return true;
            }
            if (in_.ready) {
                bool read_all = !in_.last || in_.last->consumed();
                if (!read_all) note_unread_rest(*this, in_.last->remaining());
                discard_message();
                clear_allow_empty_message();
                return read_all;
            }
            bool allowed = allow_empty_message_ != 0;
            clear_allow_empty_message();
            return allowed;
        }
        default: VARKEL_ASSERT_AS(false, "0");
    }
    return false;
}

bool ReliSock::end_of_message_nonblocking() {
    NonBlockingScope scope(*this, true);
    // end_of_message would clear the flag for its duration: send here.
    reset_crypto_state();
    if (_coding == stream_encode && !ignore_next_encode_eom_ && out_.buf->length() > 0) {
        int sent = send_packet(1);
        if (sent == kPacketStashed || sent == kPacketStillStashed) has_backlog_ = true;
        return sent != kPacketFailed;
    }
    return end_of_message();
}

int ReliSock::finish_end_of_message() {
    dprintf(D_NETWORK, "Finishing a non-blocking EOM.\n");
    NonBlockingScope scope(*this, true);
    int result = kPacketDone;
    if (out_.buf->length() > 0) {
        result = send_packet(1);
    } else if (out_.stash) {
        result = finish_stash();
    }
    if (result == kPacketStashed || result == kPacketStillStashed) has_backlog_ = true;
    return result;
}

// ---------------------------------------------------------------- receiving

bool ReliSock::check_header(const unsigned char* header, int bytes_read, int& length) {
    char hex[5 * 3 + 1];
    const int shown = std::min(bytes_read, kPlainHeaderSize);
    length = static_cast<int>(read_be32(header + 1));
    if (header[0] > kMaxEndFlag) {
        dprintf(D_ALWAYS, "IO: Incoming packet header unrecognized : %s\n", format_hex_bytes(hex, header, shown));
        return false;
    }
    if (length > kMaxPacketLength) {
        dprintf(D_ALWAYS, "IO: Incoming packet is larger than 1MB limit (requested size %d) : %s\n", length,
                format_hex_bytes(hex, header, shown));
        return false;
    }
    // A header cut short reads as a lower bound of its length.
    if (length <= 0 && bytes_read >= kPlainHeaderSize) {
        dprintf(D_ALWAYS, "IO: Incoming packet improperly sized (len=%d,end=%d) : %s\n", length, header[0],
                format_hex_bytes(hex, header, shown));
        return false;
    }
    return true;
}

int ReliSock::read_header(unsigned char* header, int size) {
    forget_ahead();
    int got = receive(reinterpret_cast<char*>(header), size, timeout_, non_blocking_);
    if (got == 0) {
        dprintf(D_NETWORK, "Reading header would have blocked.\n");
        return kPacketStashed;
    }
    if (got > 0 && got < size) {
        unsigned char probe[kPlainHeaderSize] = {};
        memcpy(probe, header, static_cast<size_t>(std::min(got, kPlainHeaderSize)));
        int lower_bound = 0;
        if (!check_header(probe, got, lower_bound)) return kPacketFailed;
        dprintf(D_NETWORK, "Force-reading remainder of header.\n");
        int rest = receive(reinterpret_cast<char*>(header) + got, size - got, non_blocking_ ? 1 : timeout_, false);
        got = rest < 0 ? rest : got + rest;
    }
    if (got == -2) {
        dprintf(D_FULLDEBUG, "IO: EOF reading packet header\n");
        in_.closed = true;
        return kPacketFailed;
    }
    if (got < 0) {
        dprintf(D_ALWAYS, "IO: Failed to read packet header\n");
        return kPacketFailed;
    }
    return kPacketDone;
}

int ReliSock::receive(char* into, int want, int timeout, bool non_blocking) {
    const int held = take_input(into, want);
    if (held == want) return held;
    const int more = receive_more(into + held, want - held, timeout, non_blocking);
    // A non-blocking read answers what it has; the end or a failure comes
    // with the next.
    if (more < 0) return non_blocking && held > 0 ? held : more;
    return held + more;
}

// The rest of a read, once nothing is held: large rests straight off the
// socket, others through the input buffer while reading ahead.
int ReliSock::receive_more(char* into, int want, int timeout, bool non_blocking) {
    if (!read_ahead_ || want >= kReadAheadBytes) {
        return varkel_read(peer_text(), fd_, into, want, timeout, 0, non_blocking);
    }
    int got = 0;
    while (got < want) {
        const int filled = fill_input(timeout, non_blocking);
        if (filled <= 0) return got > 0 && non_blocking ? got : filled;
        got += take_input(into + got, want - got);
    }
    return got;
}

// One read of whatever has arrived, up to kReadAheadBytes, into the empty
// input buffer.  A blocking stream with nothing arrived waits for one byte
// as any read waits (the stream's time limit, Ctrl-C, the reports) and
// then takes what has come with it.  Answers as varkel_read does.
int ReliSock::fill_input(int timeout, bool non_blocking) {
    if (!input_.bytes) input_.bytes = std::make_unique<unsigned char[]>(kReadAheadBytes);
    input_.start = input_.end = 0;
    char* at = reinterpret_cast<char*>(input_.bytes.get());
    int got = varkel_read(peer_text(), fd_, at, kReadAheadBytes, timeout, 0, true);
    if (got <= 0 && !non_blocking) {
        got = varkel_read(peer_text(), fd_, at, 1, timeout, 0, false);
        const int more = got == 1 ? varkel_read(peer_text(), fd_, at + 1, kReadAheadBytes - 1, timeout, 0, true) : 0;
        if (more > 0) got += more;
    }
    if (got > 0) input_.end = static_cast<size_t>(got);
    return got;
}

// Up to `want` of the bytes read ahead; answers how many.
int ReliSock::take_input(char* into, int want) {
    const size_t taken = std::min(input_.end - input_.start, static_cast<size_t>(want));
    if (taken == 0) return 0;
    memcpy(into, input_.bytes.get() + input_.start, taken);
    input_.start += taken;
    return static_cast<int>(taken);
}

// The whole packets at the start of the input buffer, as take_packets
// takes those peeked: kPacketDone when some were taken, kPacketStashed
// when none is whole there (or one is doubtful: the ordinary read reports
// it).
int ReliSock::take_buffered_packets() {
    if (in_.refused) return kPacketFailed;
    if (in_.partial || !input_buffered()) return kPacketStashed;
    const size_t used = gather_packets(input_.bytes.get() + input_.start, input_.end - input_.start);
    if (used == 0) return kPacketStashed;
    clear_allow_empty_message();
    input_.start += used;
    return kPacketDone;
}

bool ReliSock::within_limits(int length) {
    if (in_.packets < max_message_packets_ && in_.bytes + length <= max_message_bytes_) return true;
    dprintf(D_ALWAYS,
            "IO: Incoming message from %s is larger than the limits of %lld packets and %lld bytes "
            "(TCP_MESSAGE_MAX_PACKETS, TCP_MESSAGE_MAX_BYTES)\n",
            peer_text(), static_cast<long long>(max_message_packets_), static_cast<long long>(max_message_bytes_));
    return false;
}

// Blocking reads of a message's later packets take every whole packet that
// has already arrived with one peek and one discard (MSG_TRUNC copies nothing), instead
// of two reads per packet.  Nothing past the message's last packet is
// taken, so a following message stays in the socket where poll sees it.
// Anything doubtful (a bad header, a limit, a MAC) is left unread for the
// ordinary path, which reports it.  Answers kPacketDone when packets were
// taken, kPacketStashed when none was whole, kPacketFailed when the
// discard failed.
// The peek copies what waits, also the messages behind this one, so it
// asks for twice what the message has brought so far (at least
// kFirstPeekBytes): a message of a few packets costs a small copy.  Its
// buffer is the thread's, kept for the next message.
int ReliSock::take_arrived_packets() {
    if (in_.refused) return kPacketFailed;
    thread_local std::vector<unsigned char> scratch;
    const int64_t wanted = std::max<int64_t>(kFirstPeekBytes, 2 * in_.bytes);
    const size_t size = static_cast<size_t>(std::min<int64_t>(kPeekBytes, wanted));
    if (scratch.size() < size) scratch.resize(size);
    unsigned char* peeked = scratch.data();
    ssize_t got;
    do {
        got = recv(fd_, peeked, size, MSG_PEEK | MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return kPacketStashed;
    return take_packets(peeked, static_cast<size_t>(got));
}

int ReliSock::take_peeked_packets(unsigned char* peeked, size_t available) {
    if (in_.refused) return kPacketFailed;
    // Bytes read ahead come before those peeked.
    if (special_state_ == kRelisockListen || in_.ready || in_.partial || available == 0 || input_buffered()) {
        return kPacketStashed;
    }
    return take_packets(peeked, available);
}

// Appends the whole packets (within the limits, each verifying) at the
// start of `peeked` to the incoming message, up to its last packet, their
// payloads gathered into one buffer of exactly their size; answers the
// bytes they took.  Anything doubtful is left for the ordinary read, which
// reports it.
size_t ReliSock::gather_packets(const unsigned char* peeked, size_t available) {
    const size_t hs = in_.digest_mode == 1 ? kDigestHeaderSize : kPlainHeaderSize;
    size_t used = 0, payload = 0;
    int64_t packets = 0;
    bool last = false;
    while (!last && used + hs <= available) {
        const uint32_t length = usable_packet(peeked + used, available - used, packets, payload);
        if (length == 0) break;
        packets += 1;
        payload += length;
        last = peeked[used] != 0;
        used += hs + length;
    }
    if (packets > 0) append_gathered(peeked, used, payload, packets);
    return used;
}

// The payload length of the packet whose header starts `header`, when it
// is whole within `available` bytes, keeps the message within its limits
// with `packets` and `payload` gathered before it, and verifies at its
// place; 0 otherwise.
uint32_t ReliSock::usable_packet(const unsigned char* header, size_t available, int64_t packets, size_t payload) const {
    const size_t hs = in_.digest_mode == 1 ? kDigestHeaderSize : kPlainHeaderSize;
    const uint32_t length = read_be32(header + 1);
    if (header[0] > kMaxEndFlag || length == 0 || length > static_cast<uint32_t>(kMaxPacketLength) ||
        hs + length > available || in_.packets + packets >= max_message_packets_ ||
        in_.bytes + static_cast<int64_t>(payload + length) > max_message_bytes_) {
        return 0;
    }
    const uint64_t place = in_.sequence + static_cast<uint64_t>(packets);
    if (in_.digest_mode == 1 && (!in_.mac || !in_.mac->verify(place, header, header + hs, static_cast<int>(length),
                                                              header + kPlainHeaderSize))) {
        return 0;
    }
    return length;
}

// The buffer a message's gathered payloads go to: while reading ahead, the
// last message's, emptied, when it has room, or one with room to spare for
// the next messages, often a little longer; a new one of exactly the size
// otherwise.
std::unique_ptr<Buf> ReliSock::gathered_buffer(int needed) {
    std::unique_ptr<Buf> buffer = std::move(input_.spare);
    if (buffer && buffer->capacity() >= needed) return buffer;
    if (!input_.bytes || needed > kReadAheadBytes) return std::make_unique<Buf>(needed);
    const int grown = buffer ? 2 * buffer->capacity() : needed + needed / 4;
    return std::make_unique<Buf>(std::max(needed, std::min(grown, kReadAheadBytes)));
}

void ReliSock::append_gathered(const unsigned char* peeked, size_t used, size_t payload, int64_t packets) {
    const size_t hs = in_.digest_mode == 1 ? kDigestHeaderSize : kPlainHeaderSize;
    std::unique_ptr<Buf> gathered = gathered_buffer(static_cast<int>(payload) + 1);
    for (size_t at = 0; at < used;) {
        const uint32_t length = read_be32(peeked + at + 1);
        in_.end_flag = peeked[at];
        gathered->put_max(peeked + at + hs, static_cast<int>(length));
        at += hs + length;
    }
    in_.last = gathered.get();
    in_.message.append(gathered.release());
    in_.packets += packets;
    in_.bytes += static_cast<int64_t>(payload);
    in_.ready = in_.end_flag != 0;
    if (in_.digest_mode == 1) in_.sequence += static_cast<uint64_t>(packets);
}

int ReliSock::take_packets(unsigned char* peeked, size_t available) {
    const size_t used = gather_packets(peeked, available);
    if (used == 0) return kPacketStashed;
    clear_allow_empty_message();
    forget_ahead();
    ssize_t dropped;
    do {
        dropped = recv(fd_, peeked, used, MSG_TRUNC | MSG_DONTWAIT);
    } while (dropped < 0 && errno == EINTR);
    if (dropped != static_cast<ssize_t>(used)) {
        dprintf(D_ALWAYS, "IO: Failed to consume %zu bytes of arrived packets\n", used);
        return kPacketFailed;
    }
    return kPacketDone;
}

// A message's first packet, when a look at the socket shows it whole, is
// read with its header in one call of exactly their length: a run of small
// messages costs one call each instead of two (header, then payload).  The
// look is a copy (MSG_PEEK) of what waits in the socket and serves the
// messages behind this one too, but only to learn their lengths: what is
// delivered is always what the read itself took, and nothing is taken past
// the packet, so the socket holds every byte not yet delivered and poll,
// msgReady() and every other waiter see exactly what they saw before.  A
// fresh look that shows a packet's header but not yet all of it (the reader
// caught up with the writer) reads that packet with one call that waits for
// the rest, as the ordinary path would wait for its payload, and the next
// message looks again at once.  The first messages of a connection, and a
// stream whose last look found no packet, are read the ordinary way (a look
// only every few messages); so is anything doubtful, which the ordinary
// path reports.  kPacketDone when the packet was taken, kPacketStashed to
// read it the ordinary way, kPacketFailed when the read failed or the
// socket's bytes were not those looked at (something else read the
// descriptor).
int ReliSock::take_first_packet() {
    if (in_.digest_mode == 1 || special_state_ == kRelisockListen || fd_ < 0) return kPacketStashed;
    if (ahead_.fd != fd_) forget_ahead();
    bool whole = true;
    size_t used = whole_packet_ahead();
    if (used == 0) {
        if (!ahead_.more && ++ahead_.plain_messages < kLookEvery) return kPacketStashed;
        if (!look_ahead() || (used = packet_ahead(whole)) == 0) {
            forget_ahead();
            return kPacketStashed;
        }
    }
    const unsigned char* looked = ahead_.bytes.get() + ahead_.start;
    std::unique_ptr<Buf> packet = first_packet_buffer(used);
    auto* into = reinterpret_cast<unsigned char*>(packet->unfilled());
    const int result = whole ? read_whole_packet(into, used) : read_cut_packet(into, used);
    if (result != kPacketDone) {
        forget_ahead();
        return result;
    }
    if (memcmp(into, looked, kPlainHeaderSize) != 0) {
        dprintf(D_ALWAYS, "IO: Incoming packet from %s changed between look and read (%zu of %zu bytes read)\n",
                peer_text() ? peer_text() : "(null)", used, used);
        forget_ahead();
        return kPacketFailed;
    }
    packet->filled(static_cast<int>(used));
    deliver_first_packet(std::move(packet));
    // The copy is kept only while a whole packet waits behind this one.
    ahead_.start = whole ? ahead_.start + used : ahead_.end;
    if (whole_packet_ahead() == 0) {
        ahead_.bytes.reset();
        ahead_.spare.reset();
    }
    return kPacketDone;
}

// The `used` bytes the look showed whole at `at`, taken without waiting.
int ReliSock::read_whole_packet(unsigned char* at, size_t used) {
    size_t got = 0;
    while (got < used) {
        ssize_t n = recv(fd_, at + got, used - got, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == used) return kPacketDone;
    dprintf(D_ALWAYS, "IO: Incoming packet from %s changed between look and read (%zu of %zu bytes read)\n",
            peer_text() ? peer_text() : "(null)", got, used);
    return kPacketFailed;
}

// The `used` bytes of a packet the look showed only in part, taken with one
// read that waits for the rest as the ordinary path waits for a payload
// (same time limit, same report when it fails).
int ReliSock::read_cut_packet(unsigned char* at, size_t used) {
    const int want = static_cast<int>(used);
    if (varkel_read(peer_text(), fd_, reinterpret_cast<char*>(at), want, timeout_, 0, false) == want) {
        return kPacketDone;
    }
    dprintf(D_ALWAYS, "IO: Packet read failed: read %d of %d\n", 0, want - kPlainHeaderSize);
    return kPacketFailed;
}

// The buffer a first packet of `used` bytes (header and payload) is read
// into: the last message's, when it has room, or a new one of the packet's
// size.
std::unique_ptr<Buf> ReliSock::first_packet_buffer(size_t used) {
    std::unique_ptr<Buf> packet = std::move(ahead_.spare);
    const int needed = static_cast<int>(used) + 1;
    if (packet && packet->capacity() >= needed) return packet;
    // Room to spare, so that the next messages, often a little longer,
    // fit too; a buffer outgrown is replaced by one at least twice its size.
    const int largest = kMaxPacketLength + kPlainHeaderSize + 1;
    const int grown = packet ? 2 * packet->capacity() : needed + needed / 4;
    return std::make_unique<Buf>(std::max(needed, std::min(grown, largest)));
}

// Appends a first packet read with its header as the message's first
// buffer, the header skipped: the payload is delivered where it was read.
void ReliSock::deliver_first_packet(std::unique_ptr<Buf> packet) {
    clear_allow_empty_message();
    in_.end_flag = static_cast<unsigned char>(packet->data()[0]);
    packet->skip(kPlainHeaderSize);
    const int length = packet->remaining();
    in_.last = packet.get();
    in_.message.append(packet.release());
    in_.packets += 1;
    in_.bytes += length;
    if (in_.end_flag) in_.ready = true;
}

// Copies what waits in the socket; false when nothing does.
bool ReliSock::look_ahead() {
    if (!ahead_.bytes) ahead_.bytes.reset(new unsigned char[kLookAheadBytes]);
    ssize_t got;
    do {
        got = recv(fd_, ahead_.bytes.get(), kLookAheadBytes, MSG_PEEK | MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    ahead_.plain_messages = 0;
    if (got <= 0) return false;
    ahead_.fd = fd_;
    ahead_.start = 0;
    ahead_.end = static_cast<size_t>(got);
    ahead_.more = true;
    return true;
}

// The size of the whole, plain packet at the start of the copy within the
// message limits, or 0.
size_t ReliSock::whole_packet_ahead() const {
    bool whole = false;
    const size_t used = packet_ahead(whole);
    return whole ? used : 0;
}

// The size of the plain packet within the message limits whose header
// starts the copy, or 0; `whole` tells whether the copy holds all of it.
// One only partly copied counts when it fits the copy's buffer from its
// start.
size_t ReliSock::packet_ahead(bool& whole) const {
    whole = false;
    if (!ahead_.bytes || ahead_.end - ahead_.start < static_cast<size_t>(kPlainHeaderSize)) return 0;
    const unsigned char* header = ahead_.bytes.get() + ahead_.start;
    const uint32_t length = read_be32(header + 1);
    if (header[0] > kMaxEndFlag || length == 0 || length > static_cast<uint32_t>(kMaxPacketLength)) return 0;
    if (in_.packets >= max_message_packets_ || in_.bytes + length > max_message_bytes_) return 0;
    const size_t used = kPlainHeaderSize + static_cast<size_t>(length);
    whole = used <= ahead_.end - ahead_.start;
    return whole || ahead_.start + used <= kLookAheadBytes ? used : 0;
}

void ReliSock::forget_ahead() const {
    ahead_.bytes.reset();
    ahead_.spare.reset();
    ahead_.start = ahead_.end = 0;
    ahead_.fd = -1;
    ahead_.more = false;
}

int ReliSock::handle_incomming_packet() {
    if (special_state_ == kRelisockListen) return kPacketDone;
    if (in_.refused) return kPacketFailed;
    clear_allow_empty_message();
    if (in_.ready) return kPacketDone;
    if (in_.partial) {
        in_.partial = false;
        return read_payload(in_.saved_code);
    }
    const int hs = in_.digest_mode == 1 ? kDigestHeaderSize : kPlainHeaderSize;
    unsigned char header[kDigestHeaderSize];
    int got = read_header(header, hs);
    if (got != kPacketDone) return got;
    int length = 0;
    if (!check_header(header, hs, length)) return kPacketFailed;
    if (!within_limits(length)) return kPacketFailed;
    in_.end_flag = header[0];
    // Sized to the packet, not the sender's 4096: a peer sending tiny
    // packets must not make each one cost a page.
    in_.packet = new Buf(length + 1);
    in_.remaining = length;
    return read_payload(hs == kDigestHeaderSize ? header + kPlainHeaderSize : nullptr);
}

int ReliSock::read_payload(const unsigned char* code) {
    forget_ahead();
    Buf* packet = in_.packet;
    const int want = static_cast<int>(in_.remaining);
    int got = receive(packet->unfilled(), want, timeout_, non_blocking_);
    if (got > 0) packet->filled(got);
    if (got >= 0 && got < want && non_blocking_) {
        in_.partial = true;
        in_.remaining -= got;
        if (code && code != in_.saved_code) memcpy(in_.saved_code, code, sizeof in_.saved_code);
        return kPacketStashed;
    }
    if (got != want) {
        dprintf(D_ALWAYS, "IO: Packet read failed: read %d of %d\n", packet->length(), packet->length() + want);
        delete packet;
        in_.packet = nullptr;
        return kPacketFailed;
    }
    if (in_.digest_mode == 1 &&
        !packet_verifies(in_.sequence, in_.end_flag, reinterpret_cast<const unsigned char*>(packet->data()),
                         packet->length(), code)) {
        delete packet;
        in_.packet = nullptr;
        return kPacketFailed;
    }
    if (in_.digest_mode == 1) in_.sequence += 1;
    in_.packet = nullptr;
    in_.message.append(packet);
    in_.last = packet;
    in_.packets += 1;
    in_.bytes += packet->length();
    if (in_.end_flag) in_.ready = true;
    return kPacketDone;
}

// Packets taken before the ordinary read of one: those read ahead (first,
// also once reading ahead has ended), else for a blocking read a message's
// first packet after a look, or the rest of a long message in bulk.
int ReliSock::take_packets_in_bulk() {
    if (read_ahead_ || input_buffered()) return take_buffered_packets();
    if (non_blocking_ || in_.partial) return kPacketStashed;
    return in_.packets == 0 ? take_first_packet() : take_arrived_packets();
}

bool ReliSock::complete_message() {
    // A listening socket carries no messages.
    if (special_state_ == kRelisockListen) return false;
    // A reply may wait on what is held.
    if (!write_held()) return false;
    while (!in_.ready) {
        const int taken = take_packets_in_bulk();
        if (taken == kPacketFailed) return false;
        if (taken == kPacketDone) continue;
        int result = handle_incomming_packet();
        if (result == kPacketStashed) {
            read_would_block_ = true;
            return false;
        }
        if (result == kPacketFailed) return false;
    }
    return true;
}

int ReliSock::get_bytes(void* destination, int count) {
    ignore_next_decode_eom_ = false;
    read_would_block_ = false;
    if (!message_complete()) {
        if (read_would_block_) dprintf(D_NETWORK, "get_bytes would have blocked - failing call.\n");
        return 0;
    }
    if (count <= 0) return 0;
    int got = in_.message.get(destination, count);
    if (got > 0 && !plain_bytes(static_cast<unsigned char*>(destination), got)) return 0;
    bytes_received_ += static_cast<float>(got);
    return got;
}

int ReliSock::read_in_place(char*& pointer, char delimiter) {
    if (!message_complete()) return 0;
    int got = in_.message.get_delimited(pointer, delimiter);
    if (got > 0) bytes_received_ += static_cast<float>(got);
    return got;
}

bool ReliSock::peek_byte(char& byte) {
    if (!message_complete()) return false;
    return in_.message.peek(byte);
}

// peek_byte and read_in_place in one: the message is made whole once.
int ReliSock::read_plain_text(char*& pointer) {
    if (!message_complete()) return -1;
    const char* in_place = nullptr;
    if (const int taken = in_.message.take_in_place(in_place, '\0', static_cast<char>(kNullMarker))) {
        pointer = const_cast<char*>(in_place);
        bytes_received_ += static_cast<float>(taken);
        return taken;
    }
    char next = 0;
    if (!in_.message.peek(next)) return -1;
    if (static_cast<unsigned char>(next) == kNullMarker) return get_bytes(&next, 1) == 1 ? 0 : -1;
    const int got = in_.message.get_delimited(pointer, '\0');
    if (got <= 0) return -1;
    bytes_received_ += static_cast<float>(got);
    return got;
}

bool ReliSock::at_end_of_message() { return in_.ready && (!in_.last || in_.last->consumed()); }

bool ReliSock::peer_closed_or_ready() {
    if (in_.closed || input_buffered()) return true;
    if (fd_ < 0) return false;
    struct pollfd p = {fd_, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

bool ReliSock::msgReady() {
    if (in_.ready) return true;
    if (special_state_ == kRelisockListen) return false;
    if (!write_held()) return false;
    NonBlockingScope scope(*this, true);
    while (!in_.ready) {
        const int taken = take_buffered_packets();
        if (taken == kPacketFailed) return false;
        if (taken == kPacketDone) continue;
        int result = handle_incomming_packet();
        if (result == kPacketStashed) {
            dprintf(D_NETWORK, "msgReady would have blocked.\n");
            read_would_block_ = true;
            return false;
        }
        if (result == kPacketFailed) return false;
    }
    return true;
}

// ---------------------------------------------------------------- digests

bool ReliSock::packet_verifies(uint64_t sequence, int end_flag, const unsigned char* payload, int length,
                               const unsigned char* code) {
    unsigned char header[kPlainHeaderSize];
    header[0] = static_cast<unsigned char>(end_flag);
    write_be32(header + 1, static_cast<uint32_t>(length));
    if (in_.mac && code && in_.mac->verify(sequence, header, payload, length, code)) return true;
    refuse_stream(sequence);
    return false;
}

// Whatever follows a packet that failed its code is out of place too:
// nothing more is read, and the peer sees the connection end.
void ReliSock::refuse_stream(uint64_t sequence) {
    dprintf(D_ALWAYS,
            "IO: packet %llu from %s failed its digest (from another connection, out of order, repeated or cut "
            "short?); closing the connection\n",
            static_cast<unsigned long long>(sequence), peer_text() ? peer_text() : "(unknown)");
    in_.refused = true;
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

bool ReliSock::setup_digest(int mode, const CipherKey* key) {
    // A digest without a key would be a checksum anyone can forge.
    if (mode == 1 && (!key || key->keyLength() < 1)) {
        dprintf(D_ALWAYS, "ReliSock: refusing a message digest without a key\n");
        return false;
    }
    if (out_.buf->length() > 0) return false;
    if (in_.last && !in_.last->consumed()) return false;
    out_.digest_mode = in_.digest_mode = mode;
    // Each end sends in its own direction and reads the other's; the places
    // count from here.
    out_.mac.reset(key ? new PacketMac(*key, is_client_) : nullptr);
    in_.mac.reset(key ? new PacketMac(*key, !is_client_) : nullptr);
    out_.sequence = in_.sequence = 0;
    in_.refused = false;
    if (mode == 1 && (!out_.mac->usable() || !in_.mac->usable())) {
        dprintf(D_ALWAYS, "ReliSock: no packet digest could be keyed\n");
        reset_digests();
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- raw transfer

bool ReliSock::prepare_for_nobuffering(int direction) {
    if (direction == stream_unknown) direction = _coding;
    if (direction == stream_encode) {
        if (ignore_next_encode_eom_) return true;
        NonBlockingScope scope(*this, false);
        // Raw bytes must not overtake a packet still stashed by a
        // non-blocking send.
        if (out_.buf->length() > 0) {
            if (send_packet(1) != kPacketDone) return false;
        } else if (out_.stash && finish_stash() != kPacketDone) {
            return false;
        }
        if (!write_held()) return false;
        ignore_next_encode_eom_ = true;
        return true;
    }
    if (direction == stream_decode) {
        if (!write_held()) return false;
        if (ignore_next_decode_eom_) return true;
        if (in_.ready) {
            if (in_.last && !in_.last->consumed()) return false;
            discard_message();
        }
        ignore_next_decode_eom_ = true;
        return true;
    }
    return false;
}

int ReliSock::put_bytes_nobuffer(const char* data, int count) {
    if (count < 0) return -1;
    const auto* wire = reinterpret_cast<const unsigned char*>(data);
    std::unique_ptr<unsigned char, void (*)(void*)> enciphered(nullptr, &free);
    if (count > 0 && !wire_bytes(wire, count, enciphered)) {
        dprintf(D_ALWAYS, "ReliSock::put_bytes_nobuffer: Send failed.\n");
        return -1;
    }
    const char* bytes = reinterpret_cast<const char*>(wire);
    encode();
    if (!prepare_for_nobuffering(stream_encode)) {
        dprintf(D_ALWAYS, "ReliSock::put_bytes_nobuffer: Send failed.\n");
        return -1;
    }
    for (int done = 0; done < count;) {
        int piece = std::min(kRawPieceSize, count - done);
        if (varkel_write(peer_text(), fd_, bytes + done, piece, timeout_, 0) != piece) {
            dprintf(D_ALWAYS, "ReliSock::put_bytes_nobuffer: Send failed.\n");
            return -1;
        }
        done += piece;
    }
    bytes_sent_ += static_cast<float>(count);
    return count;
}

int ReliSock::get_bytes_nobuffer(char* buffer, int count) {
    decode();
    if (count < 0 || !prepare_for_nobuffering(stream_decode)) return -1;
    if (count == 0) return 0;
    forget_ahead();
    if (receive(buffer, count, timeout_, false) != count) {
        dprintf(D_ALWAYS, "ReliSock::get_bytes_nobuffer: Failed to receive file.\n");
        return -1;
    }
    if (!plain_bytes(reinterpret_cast<unsigned char*>(buffer), count)) {
        dprintf(D_ALWAYS, "ReliSock::get_bytes_nobuffer: Failed to receive file.\n");
        return -1;
    }
    bytes_received_ += static_cast<float>(count);
    return count;
}

int ReliSock::read_line_raw(char* buffer, int size) {
    if (!buffer || size < 1) return -1;
    forget_ahead();
    int stored = 0;
    while (true) {
        char c;
        int got = receive(&c, 1, timeout_, false);
        if (got != 1) {
            buffer[stored] = '\0';
            return -1;
        }
        if (c == '\n') break;
        if (stored < size - 1) buffer[stored++] = c;
    }
    buffer[stored] = '\0';
    return stored;
}

int ReliSock::write_line_raw(const char* text) {
    if (!write_held()) return -1;
    std::string line = text ? text : "";
    line += '\n';
    return varkel_write(peer_text(), fd_, line.data(), static_cast<int>(line.size()), timeout_, 0);
}

// ---------------------------------------------------------------- serialized form

char* ReliSock::serialize() const {
    forget_ahead();
    // The copy would read on from the socket, past the bytes held here.
    if (input_buffered()) {
        dprintf(D_ALWAYS, "ReliSock: not handing on a stream that holds %zu bytes read ahead\n",
                input_.end - input_.start);
        return nullptr;
    }
    MallocText sock_text(Sock::serialize());
    MallocText crypto(serialize_crypto_state());
    MallocText digest(serialize_digest_state());
    if (!sock_text || !crypto || !digest) return nullptr;
    std::string text = sock_text.get();
    text += state_and_peer_text(special_state_) + crypto.get() + "*" + digest.get() + "*" + binding_text();
    char* copy = strdup(text.c_str());
    // The state texts hold session keys.
    platform::wipe_secret(&text[0], text.size());
    return copy;
}

const char* ReliSock::restore_from_text(const char* text) {
    VARKEL_ASSERT_AS(text != nullptr, "buf");
    const char* p = Sock::restore_from_text(text);
    if (!p) {
        dprintf(D_ALWAYS, "ReliSock: the socket part of the serialized text does not parse\n");
        return nullptr;
    }
    long state = 0;
    p = restore_state_and_peer(p, state);
    if (!p) return nullptr;
    if (state != kRelisockNone && state != kRelisockListen) {
        dprintf(D_ALWAYS, "ReliSock: failed to parse the serialized special state\n");
        return nullptr;
    }
    special_state_ = static_cast<int>(state);
    if (*p) {
        p = restore_crypto_state(p);
        if (!p) return nullptr;
    }
    if (p && *p) {
        p = restore_digest_state(p);
        if (!p) return nullptr;
    }
    if (*p) {
        p = restore_binding(p);
        if (!p) return nullptr;
    }
    // The text serialize writes ends here.  A further field would name the
    // authenticated user; taking it would let whoever writes the text make
    // the socket authenticated, so such a text is refused.
    if (*p) {
        dprintf(D_ALWAYS, "ReliSock: refusing serialized text with trailing fields\n");
        return nullptr;
    }
    return p;
}

// "B<side>.<inbound place>.<outbound place>*" when the digest is on: a copy
// (a handler's thread, a child) goes on where the original stopped, in the
// same directions.
std::string ReliSock::binding_text() const {
    if (in_.digest_mode != 1 || !in_.mac) return std::string();
    return "B" + std::to_string(is_client_ ? 1 : 0) + "." + std::to_string(in_.sequence) + "." +
           std::to_string(out_.sequence) + "*";
}

const char* ReliSock::restore_binding(const char* text) {
    unsigned long long inbound = 0, outbound = 0;
    int side = -1, used = 0;
    if (sscanf(text, "B%d.%llu.%llu*%n", &side, &inbound, &outbound, &used) != 3 || used == 0 ||
        (side != 0 && side != 1) || digest_mode() != 1) {
        dprintf(D_ALWAYS, "ReliSock: failed to parse the serialized digest places\n");
        return nullptr;
    }
    is_client_ = side == 1;
    if (!setup_digest(1, &digest_key_info())) return nullptr;
    in_.sequence = inbound;
    out_.sequence = outbound;
    return text + used;
}
