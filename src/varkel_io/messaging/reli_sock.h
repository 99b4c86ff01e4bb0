// ReliSock: the TCP message stream.  The byte stream is cut into messages
// and each message into packets: a 1-byte end flag (0 = more follow, 1..10 =
// last), a big-endian 32-bit payload length (1 .. 1 MiB), with the digest on
// a 16-byte code (internal/packet_mac.h) over the packet's sequence number
// in its direction, its header and its payload, then the payload.  A whole message is
// received before its first byte is delivered.
//
// Invariants:
// - An empty message never reaches the wire.
// - The outgoing packet buffer holds 4096 bytes including the reserved
//   header space.  A non-blocking backlog grows it, but it is sent as
//   packets of the ordinary size, so no packet exceeds what a peer accepts;
//   at most one run of packets is stashed while a send is incomplete.
// - What a peer announces is checked before it is allocated: each packet's
//   length, and the packets and bytes one incoming message may hold
//   (TCP_MESSAGE_MAX_PACKETS, TCP_MESSAGE_MAX_BYTES).
// - With the digest on, a packet that fails its code (moved from another
//   connection or another place, repeated, its end flag changed, or after
//   one left out) fails the read, is logged with the peer, and shuts the
//   connection down: nothing after it is read.
// - The non-blocking flag is saved and restored around every operation that
//   changes it, also when the operation is left by an exception.
// - Bytes read ahead (set_read_ahead) are the socket's next bytes: every
//   read of the stream takes them first, and they are parsed, checked and
//   verified packet by packet exactly as bytes read off the socket.  While
//   any are held the stream is never handed on (serialize refuses), and
//   input_buffered() tells every waiter that a wait would not see them.
#ifndef VARKEL_IO_RELI_SOCK_H
#define VARKEL_IO_RELI_SOCK_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "varkel_io/messaging/internal/buffers.h"
#include "varkel_io/messaging/sock.h"

class BrokerRoute;
class TransferQueueCounters;
class PacketMac;
class ErrorStack;
class StreamAuthenticator;
struct iovec;

class ReliSock : public Sock {
public:
    // Packet sizes and limits of the wire form.
    static constexpr int kPacketBufferSize = 4096;
    static constexpr int kPlainHeaderSize = 5;
    static constexpr int kDigestHeaderSize = 21;
    static constexpr int kMaxPacketLength = 1048576;
    static constexpr int kMaxEndFlag = 10;
    // Raw transfers go to the socket in pieces of this size.
    static constexpr int kRawPieceSize = 65536;
    // What one read of a stream reading ahead takes at most.
    static constexpr int kReadAheadBytes = 65536;
    // Results of sending a packet and of handle_incomming_packet.
    enum PacketResult { kPacketFailed = 0, kPacketDone = 1, kPacketStashed = 2, kPacketStillStashed = 3 };
    enum SpecialState { kRelisockNone = 0, kRelisockListen = 1 };

    ReliSock();
    // Builds the copy from the other stream's serialized text; the
    // descriptor is duplicated.
    ReliSock(const ReliSock& other);
    ~ReliSock() override;
    ReliSock& operator=(const ReliSock&) = delete;

    // ---- Stream
    int write_bytes(const void* data, int count) override;
    int get_bytes(void* destination, int count) override;
    int read_in_place(char*& pointer, char delimiter) override;
    bool peek_byte(char& byte) override;
    int read_plain_text(char*& pointer) override;
    // Stream::read_text_in_place for a plain stream's text that lies whole
    // in the buffer being read of a message already whole, as nearly every
    // line of a record does, inline for a reader taking many in a row: the
    // text's length through its NUL; 0, nothing read, for any other text
    // (ask read_text_in_place).
    int take_plain_text(const char*& text) {
        if (crypto_on() || !in_.ready || !held_.empty() || special_state_ == kRelisockListen) return 0;
        const int taken = in_.message.take_in_place(text, '\0', static_cast<char>(kNullMarker));
        if (taken > 0) bytes_received_ += static_cast<float>(taken);
        return taken;
    }
    bool end_of_message() override;
    bool at_end_of_message() override;
    StreamType type() const override { return reli_sock; }
    Stream* clone() const override;
    char* serialize() const override;
    const char* restore_from_text(const char* text) override;

    // Takes the whole packets of the incoming message found at the start of
    // `peeked`, bytes just peeked off the socket (nothing read since), as
    // if they had been read; what is not whole, or past the message's last
    // packet, stays in the socket for the ordinary reads.  kPacketDone when
    // packets were taken, kPacketStashed when none (or a message is already
    // complete, or half a packet was read), kPacketFailed when the socket
    // would not give them up.  The buffer is used as scratch.
    int take_peeked_packets(unsigned char* peeked, size_t available);

    // A caller about to read many messages in a row (a query's replies)
    // switches reading ahead on: each read of the socket then takes
    // whatever has arrived, up to kReadAheadBytes, and the later messages
    // are served from those bytes without a system call.  Switched off,
    // the bytes already read ahead are still served first.  Connecting and
    // closing switch it off.
    void set_read_ahead(bool on) override { read_ahead_ = on; }
    bool reads_ahead() const { return read_ahead_; }
    bool input_buffered() const override { return input_.end > input_.start; }

    // ---- Sock
    int connect(const char* host, int port, bool non_blocking) override;
    bool close() override;
    bool msgReady() override;
    // Whether a read would not block: data waits, or the peer has closed.
    bool peer_closed_or_ready() override;
    bool setup_digest(int mode, const CipherKey* key) override;
    bool set_encryption_id(const char* /*key_id*/) override { return false; }

    // ---- listening, accepting and connecting (reli_sock_connect.cpp)
    bool listen();
    // Binds to the port (protocol CP_IPV4 or CP_IPV6) and listens.
    bool listen(int protocol, int port);
    bool is_listening() const { return _state == kSockSpecial && special_state_ == kRelisockListen; }
    // A connection waiting on this listening socket, into a virgin socket.
    bool accept(ReliSock& destination);
    bool accept(ReliSock* destination);
    // A new socket the caller owns, or null.
    ReliSock* accept();
    // From now on this listening socket carries the keep-alive and no-delay
    // options accept gives a connection, and the system copies them into
    // every connection it accepts, so accept sets none of them.  A changed
    // TCP_KEEPALIVE_INTERVAL goes to the listener at the next accept, which
    // sets the options on the connections queued before, until none is
    // left.  False (nothing handed down) when the options cannot be read or
    // set.
    bool hand_down_accept_options();
    int connect_via_local_shared_port(const char* id, bool non_blocking, const char* server_host) override;
    void set_shared_port_target(const char* id) override;
    const char* shared_port_target() const { return has_shared_port_target_ ? shared_port_target_.c_str() : nullptr; }
    bool send_shared_port_target() override;
    int begin_reverse_connect(const char* broker_contacts, bool non_blocking) override;
    void abort_reverse_connect() override;
    void enter_reverse_connect_pending();
    // `connected`: the socket the peer connected back on, or null.
    void exit_reverse_connect_pending(ReliSock* connected);
    // This end connects and `destination` (virgin) accepts, over a
    // temporary listener bound for the protocol.
    bool connect_socketpair(ReliSock& destination, int protocol, bool loopback);
    bool connect_socketpair(ReliSock& destination, const char* address);
    bool make_connected_socket_pair(ReliSock& destination);

    // ---- authentication (reli_sock_connect.cpp): 1, 0, or 2 in progress.
    // `key` null: no session key wanted; `method_used` receives a malloc'd
    // copy (or null).
    int perform_authenticate(CipherKey** key, const char* methods, ErrorStack* errors, int auth_timeout,
                             bool non_blocking, char** method_used);
    int perform_authenticate(const char* methods, ErrorStack* errors, int auth_timeout, bool non_blocking,
                             char** method_used) {
        return perform_authenticate(nullptr, methods, errors, auth_timeout, non_blocking, method_used);
    }
    using Sock::authenticate_continue;
    int authenticate_continue(ErrorStack* errors, bool non_blocking, char** method_used);
    bool authentication_in_progress() const { return auth_in_progress_; }

    // ---- whole files between messages (reli_sock_files.cpp).  Results:
    // 0 success; -1 the stream is out of step; -2 the local file could not
    // be opened (in step); -3 writing the local file failed (in step);
    // -5 a size limit was exceeded.  A negative limit means none.
    static constexpr int kDiscardDescriptor = -10;
    int put_file(int64_t* size, const char* path, int64_t offset = 0, int64_t limit = -1,
                 TransferQueueCounters* queue = nullptr);
    int put_file(int64_t* size, int fd, int64_t offset = 0, int64_t limit = -1, TransferQueueCounters* queue = nullptr);
    int put_placeholder_file(int64_t* size);
    // Opens a file to send without ever blocking in open(): a named pipe,
    // socket or device (the null device excepted) is refused with EINVAL
    // and a log line naming it.  -1 with errno set.
    static int open_file_to_send(const char* path);
    int get_file(int64_t* size, const char* path, bool flush, bool append = false, int64_t limit = -1,
                 TransferQueueCounters* queue = nullptr);
    // fd kDiscardDescriptor: read the bytes and throw them away.
    int get_file(int64_t* size, int fd, bool flush, bool append = false, int64_t limit = -1,
                 TransferQueueCounters* queue = nullptr);
    int put_file_with_permissions(int64_t* size, const char* path, int64_t limit = -1,
                                  TransferQueueCounters* queue = nullptr);
    int put_file_with_permissions(int64_t* size, int fd, int64_t limit = -1, TransferQueueCounters* queue = nullptr);
    int get_file_with_permissions(int64_t* size, const char* path, bool flush, int64_t limit = -1,
                                  TransferQueueCounters* queue = nullptr);
    // Into an open descriptor (kDiscardDescriptor: read and dropped); a
    // mode the peer sends is applied with fchmod.
    int get_file_with_permissions(int64_t* size, int fd, bool flush, int64_t limit = -1,
                                  TransferQueueCounters* queue = nullptr);
    // Proxy delegation: this build has none, so each reports its failure
    // (-1 sending; 2 receiving).
    int put_x509_delegation(int64_t* size, const char* proxy_path, time_t expiration, time_t* result_expiration);
    int get_x509_delegation(const char* destination, bool flush, void** state);
    int get_x509_delegation_finish(const char* destination, bool flush, void* state);

    // ---- messages
    // While held, a blocking stream keeps each ended message in memory and
    // writes the held ones together: when they reach a size limit, before
    // any read, and when holding ends (false when that write fails).  The
    // bytes on the wire are the same, in fewer writes; a sender that waits
    // for no reply between messages (a run of unacknowledged operations)
    // holds them.  Closing writes what is held first.
    void hold_messages() { holding_ = true; }
    bool release_messages();
    bool end_of_message_nonblocking();
    int finish_end_of_message();
    int handle_incomming_packet();

    // ---- raw transfer between framed messages; direction 2 = the current one
    bool prepare_for_nobuffering(int direction);
    int put_bytes_nobuffer(const char* data, int count);
    int get_bytes_nobuffer(char* buffer, int count);
    int read_line_raw(char* buffer, int size);
    int write_line_raw(const char* text);
    const char* connection_statistics_text() const { return nullptr; }

    // ---- flags
    bool is_non_blocking() const { return non_blocking_; }
    void set_non_blocking(bool on) { non_blocking_ = on; }
    bool has_backlog() const { return has_backlog_; }
    bool clear_backlog_flag() {
        bool was = has_backlog_;
        has_backlog_ = false;
        return was;
    }
    bool read_would_block() const { return read_would_block_; }
    bool clear_read_block_flag() {
        bool was = read_would_block_;
        read_would_block_ = false;
        return was;
    }
    bool peer_closed_connection() const { return in_.closed; }
    // Whether the incoming message has arrived whole (none of it read yet,
    // or some).
    bool message_arrived() const { return in_.ready; }
    int special_state_value() const { return special_state_; }
    void set_special_state(int state) { special_state_ = state; }
    bool is_client() const { return is_client_; }
    // A connection made outward may serve the peer's command (a reverse
    // connection through a broker): the authentication roles follow this.
    void set_client_side(bool client) { is_client_ = client; }
    const char* connect_host() const { return connect_host_.empty() ? nullptr : connect_host_.c_str(); }
    float get_bytes_sent() const { return bytes_sent_; }
    float get_bytes_recvd() const { return bytes_received_; }
    void reset_byte_counts() { bytes_sent_ = bytes_received_ = 0; }

private:
    struct Inbound {
        unsigned char saved_code[16] = {};
        int digest_mode = 0;
        std::unique_ptr<PacketMac> mac;
        uint64_t sequence = 0;
        bool refused = false;
        bool partial = false;
        int64_t remaining = 0;
        int end_flag = 0;
        Buf* packet = nullptr;
        BufferChain message;
        const Buf* last = nullptr;
        bool ready = false;
        bool closed = false;
        int64_t packets = 0;
        int64_t bytes = 0;
    };
    struct Outbound {
        int digest_mode = 0;
        std::unique_ptr<PacketMac> mac;
        uint64_t sequence = 0;
        std::unique_ptr<Buf> stash;
        std::unique_ptr<Buf> buf;
    };
    // Sets the non-blocking flag for one scope and puts it back.
    class NonBlockingScope;

    void init();
    int send_file_bytes(int fd, int64_t offset, int64_t count, TransferQueueCounters* queue, int64_t& sent);
    int receive_file_bytes(int fd, int64_t size, int64_t limit, TransferQueueCounters* queue, int64_t& counted,
                           int& write_error);
    void reset_inbound();
    void reset_outbound();
    void reset_digests();
    int header_size() const;
    bool make_header(unsigned char* header, int end_flag, const unsigned char* payload, int length);
    int send_packet(int end_flag);
    int finish_stash();
    int send_backlog(int end_flag);
    bool write_batch(const unsigned char* data, int count, int& placed);
    bool write_vector(struct iovec* iov, int count);
    int read_header(unsigned char* header, int size);
    // varkel_read on the stream's socket (same answers), the bytes read
    // ahead first.
    int receive(char* into, int want, int timeout, bool non_blocking);
    int receive_more(char* into, int want, int timeout, bool non_blocking);
    int fill_input(int timeout, bool non_blocking);
    int take_input(char* into, int want);
    int take_buffered_packets();
    int take_packets_in_bulk();
    size_t gather_packets(const unsigned char* peeked, size_t available);
    uint32_t usable_packet(const unsigned char* header, size_t available, int64_t packets, size_t payload) const;
    void append_gathered(const unsigned char* peeked, size_t used, size_t payload, int64_t packets);
    std::unique_ptr<Buf> gathered_buffer(int needed);
    int read_payload(const unsigned char* code);
    // Whether the packet's code is right for the next place in the inbound
    // stream; a wrong one is logged and shuts the connection down.
    bool packet_verifies(uint64_t sequence, int end_flag, const unsigned char* payload, int length,
                         const unsigned char* code);
    void refuse_stream(uint64_t sequence);
    // The digest's direction keys and places, as serialize writes them.
    std::string binding_text() const;
    const char* restore_binding(const char* text);
    int take_arrived_packets();
    int take_packets(unsigned char* peeked, size_t available);
    int take_first_packet();
    int read_whole_packet(unsigned char* at, size_t used);
    int read_cut_packet(unsigned char* at, size_t used);
    std::unique_ptr<Buf> first_packet_buffer(size_t used);
    void deliver_first_packet(std::unique_ptr<Buf> packet);
    bool look_ahead();
    size_t whole_packet_ahead() const;
    size_t packet_ahead(bool& whole) const;
    void forget_ahead() const;
    bool within_limits(int length);
    bool check_header(const unsigned char* header, int bytes_read, int& length);
    // Whether the message is whole, read first when it is not: asked
    // before every read, so the usual answer is settled inline.
    bool message_complete() {
        return (in_.ready && held_.empty() && special_state_ != kRelisockListen) || complete_message();
    }
    bool complete_message();
    void discard_message();
    bool hold_packet(const unsigned char* header, int header_bytes, Buf& buf);
    // Asked before every read: nothing held is the rule, settled inline.
    bool write_held() { return held_.empty() || write_held_bytes(); }
    bool write_held_bytes();
    bool set_accept_options(Sock& sock, int interval) const;
    bool accept_options_inherited();

    // What a listener hands down to accepted connections: the options as
    // they were before (a fresh socket's), the keep-alive interval they now
    // stand for, and whether connections queued before they last changed
    // may still wait to be accepted.
    struct AcceptOptions {
        bool handed_down = false;
        bool draining = false;
        int interval = 0;
        int fresh_keepalive = 0;
        int fresh_idle = 0;
        int fresh_probe = 0;
    };

    // A copy of the first bytes waiting in the socket, taken with one peek:
    // it tells how long the next packets are, so that each of a run of
    // messages already sent is read with one call.  Only the socket's own
    // bytes are ever delivered; the copy is dropped by every other read.
    struct LookAhead {
        std::unique_ptr<unsigned char[]> bytes;
        size_t start = 0;
        size_t end = 0;
        int fd = -1;
        // The last look found more than it was used for.
        bool more = false;
        // Messages read the ordinary way since the last look.
        int plain_messages = 0;
        // The buffer of the last message read through the look, emptied,
        // for the next one: a message needs no allocation of its size (an
        // allocation of a kilobyte or more makes the heap sort its small
        // free blocks first).  Held only as long as the copy is.
        std::unique_ptr<Buf> spare;
    };

    // Bytes read off the socket ahead of their messages: [start, end) of
    // kReadAheadBytes, allocated at the first read ahead.  `spare` is the
    // last message's buffer, emptied, for the next one.
    struct InputBuffer {
        std::unique_ptr<unsigned char[]> bytes;
        size_t start = 0;
        size_t end = 0;
        std::unique_ptr<Buf> spare;
    };

    Inbound in_;
    Outbound out_;
    InputBuffer input_;
    bool read_ahead_ = false;
    // Dropped also when the state is handed on (serialize), since another
    // object may read the descriptor from then on.
    mutable LookAhead ahead_;
    std::vector<char> batch_;
    // Ended messages not yet written (see hold_messages).
    std::string held_;
    bool holding_ = false;
    int special_state_ = kRelisockNone;
    bool ignore_next_encode_eom_ = false;
    bool ignore_next_decode_eom_ = false;
    float bytes_sent_ = 0;
    float bytes_received_ = 0;
    bool is_client_ = false;
    std::string connect_host_;
    bool has_backlog_ = false;
    bool read_would_block_ = false;
    bool non_blocking_ = false;
    int64_t max_message_packets_ = 0;
    int64_t max_message_bytes_ = 0;
    std::string shared_port_target_;
    bool has_shared_port_target_ = false;
    std::shared_ptr<BrokerRoute> broker_;
    std::unique_ptr<StreamAuthenticator> authenticator_;
    bool auth_in_progress_ = false;
    // What the last handshake on this socket answered; -1 before any.
    int auth_result_ = -1;
    AcceptOptions accept_options_;
};

#endif
