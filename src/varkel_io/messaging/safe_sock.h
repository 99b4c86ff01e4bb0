// SafeSock: the UDP message stream.  A message travels as one datagram, or
// as fragments that the receiver reassembles (safe_msg.h, long_msg_table.h).
// Connecting only fixes the peer and the fragment size: the loopback size
// (UDP_LOOPBACK_FRAGMENT_SIZE, 59974) for a loopback peer, else the network
// size (UDP_NETWORK_FRAGMENT_SIZE, 1000).
//
// Invariants:
// - at most one received message is ready at a time: a datagram that
//   arrives while one is still ready closes it first;
// - a malformed or oversized datagram is dropped and the socket stays
//   usable; reassembly holds no more than its limits;
// - outgoing messages carry a process-wide id whose fixed parts and first
//   number come from the system's secure random source; a message is never
//   sent without one;
// - whenever a digest checker is set, a message without a valid digest
//   fails the check.
#ifndef VARKEL_IO_SAFE_SOCK_H
#define VARKEL_IO_SAFE_SOCK_H

#include <memory>
#include <string>

#include "varkel_io/messaging/internal/long_msg_table.h"
#include "varkel_io/messaging/internal/safe_msg.h"
#include "varkel_io/messaging/sock.h"

class DigestMac;

class SafeSock : public Sock {
public:
    static constexpr int kDefaultNetworkFragmentSize = 1000;
    static constexpr int kDefaultLoopbackFragmentSize = 59974;
    // A long message whose last fragment is older than this is dropped.
    static constexpr int kDefaultStaleSeconds = 10;

    SafeSock();
    // Builds the copy from the other stream's serialized text; the
    // descriptor is duplicated.
    SafeSock(const SafeSock& other);
    ~SafeSock() override;
    SafeSock& operator=(const SafeSock&) = delete;

    // ---- Stream
    int write_bytes(const void* data, int count) override;
    int get_bytes(void* destination, int count) override;
    int read_in_place(char*& pointer, char delimiter) override;
    bool peek_byte(char& byte) override;
    bool end_of_message() override;
    bool at_end_of_message() override;
    const char* my_ip_str() override;
    StreamType type() const override { return safe_sock; }
    Stream* clone() const override;
    char* serialize() const override;
    const char* restore_from_text(const char* text) override;

    // ---- Sock
    int connect(const char* host, int port, bool non_blocking = false) override;
    bool close() override;
    bool msgReady() override { return msg_ready_; }
    bool setup_digest(int mode, const CipherKey* key) override;
    bool set_encryption_id(const char* key_id) override;
    const char* inbound_digest_key_id() override;
    const char* inbound_cipher_key_id();
    // The routes of a contact string, as datagrams take them: a shared-port
    // target only warns, a daemon behind this host's shared port cannot be
    // handed a datagram stream, and a broker is passed by sending directly.
    void set_shared_port_target(const char* id) override;
    int connect_via_local_shared_port(const char* id, bool non_blocking, const char* server_host) override;
    int begin_reverse_connect(const char* broker_contacts, bool non_blocking) override;

    // ---- datagrams
    // Receives one datagram; 1 when a message is now ready, else 0.
    int handle_incomming_packet();
    // Files a datagram received by other means, as if it had come in on
    // this socket; 1 when a message is now ready, else 0.
    int file_datagram(const void* bytes, int length);
    // Datagrams queued on a UDP port: not known on this platform.
    static int pending_datagrams(int /*port*/) { return 0; }

    int special_state() const { return special_state_; }
    int outgoing_fragment_size() const { return out_msg_.fragment_size(); }
    const LongMsgTable& long_messages() const { return long_msgs_; }

private:
    void init();
    // Steps 3 on of receiving: the datagram is in the short message's
    // buffer.
    int file_received(int length);
    // Ends the ready message (decode direction); whether it was read whole.
    bool close_ready_message();
    bool wait_for_message();

    int special_state_ = 0;
    _varkelOutMsg out_msg_;
    LongMsgTable long_msgs_;
    _varkelPacket short_msg_;
    bool msg_ready_ = false;
    bool receive_failed_ = false;
    _varkelInMsg* long_msg_ = nullptr;
    std::unique_ptr<DigestMac> md_checker_;
    int network_fragment_size_ = -1;
    int loopback_fragment_size_ = -1;
};

#endif
