// Sock: the socket half of every message stream, the base of the TCP and UDP
// streams.  It owns the descriptor and its life (create, bind within port
// ranges, connect with retries and time-outs, close), the peer address and
// the address asked for, the time-out and the blocking mode that follows
// from it, the session cipher and digest key installed after
// authentication, the authenticated peer's identity, and the text through
// which a connected socket and its session travel to a child process.
//
// Invariants:
// - the descriptor is -1 exactly in sock_virgin;
// - every cached address text is emptied whenever the descriptor, the local
//   or the peer address changes;
// - a TCP socket with a non-zero time-out is non-blocking at the system
//   level; a UDP socket is never made non-blocking;
// - connect retries read the time and pause only through the clock seam, so
//   tests run them on a fake clock;
// - the encryption and digest state texts carry session keys in the clear:
//   they are never logged, and they reach a child only through its
//   environment or an inherited descriptor, never a file or a command line;
// - text from a parent process (serialized state) that does not parse fails
//   the restore; it never ends the process.
#ifndef VARKEL_IO_SOCK_H
#define VARKEL_IO_SOCK_H

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "varkel_io/messaging/cipher_key.h"
#include "varkel_io/messaging/sinful.h"
#include "varkel_io/messaging/stream.h"
#include "varkel_utils/net/sockaddr.h"

namespace lodax {
class Lodax;
}
class Varkel_Crypt_Base;

class Sock : public Stream {
public:
    enum SockState {
        sock_virgin = 0,
        sock_assigned = 1,
        sock_bound = 2,
        sock_connect = 3,
        kSockSpecial = 6,
        sock_connect_pending = 7,
        sock_connect_pending_retry = 8,
        sock_reverse_connect_pending = 9,
    };
    // do_connect and continue_connect: a non-blocking connect is under way.
    static constexpr int kConnectInProgress = 666;
    // special_connect: no special route applies, connect the ordinary way.
    static constexpr int kConnectOrdinary = 667;
    // The shortest time a connect keeps retrying, unless the time-out is
    // taken exactly.
    static constexpr int kMinConnectTimeout = 10;

    Sock();
    // Duplicates the other socket's descriptor for this one.
    Sock(const Sock& other);
    ~Sock() override;
    Sock& operator=(const Sock&) = delete;

    // ---- descriptors
    // protocol: CP_IPV4 or CP_IPV6; fd -1 creates a new descriptor.
    bool assign(int protocol, int fd);
    bool assign(int protocol) { return assign(protocol, -1); }
    // For the protocol of the peer address, which must be known.
    bool assign();
    // An existing descriptor, its protocol read from its local address;
    // peer, when given, is its peer address (as accept reported it), which
    // is then not read again and tells the protocol: the local address is
    // then read only when asked for; fresh: accept just made it for this
    // socket.
    bool assign_descriptor(int fd, const varkel_sockaddr* peer = nullptr, bool fresh = false);
    // A descriptor received from another process (platform/socket_handover):
    // refused (false) when its socket type is not this stream's.
    bool assign_received(int fd);
    bool assignBRXSocket(int fd);
    void adopt_descriptor(int fd);
    int forget_descriptor();
    int get_file_desc() const { return fd_; }
    int state() const { return _state; }
    // Closes the descriptor named at the start of a serialized text; false
    // when the text does not start with one.
    static bool close_serialized_socket(const char* text);

    // ---- binding
    bool bind(int protocol, bool outbound, int port, bool loopback, const varkel_sockaddr* address = nullptr);
    bool bindWithin(int protocol, int low, int high);

    // ---- connecting: true, false or kConnectInProgress.
    int do_connect(const char* host, int port, bool non_blocking = false);
    int continue_connect();
    time_t connect_deadline() const { return connect_.deadline; }
    bool test_connection();
    void report_connect_failure(bool timed_out);
    std::string connect_failure_cause(bool timed_out) const;
    bool connect_succeeded(const char* label);
    void set_exact_connect_timeout(bool exact) { exact_connect_timeout_ = exact; }
    const std::string& connect_failure_reason() const { return connect_.reason; }
    int connect_timeout() const { return connect_timeout_; }
    bool pick_contact_address(const char* contact, std::string& chosen);

    virtual bool close();

    // ---- time-outs and options
    int timeout(int seconds) override;
    int set_timeout_raw(int seconds);
    int timeout_value() const { return timeout_; }
    bool setsockopt(int level, int option, const void* value, int length);
    bool set_keepalive();
    // TCP_KEEPALIVE_INTERVAL in seconds: -1 leaves keep-alive off, 0 the
    // system's timing; set_keepalive probes every kKeepaliveProbeSeconds.
    static int keepalive_interval_setting();
    static constexpr int kKeepaliveProbeSeconds = 5;
    int set_kernel_buffers(int wanted, bool send);
    bool set_inheritable(int inheritable);

    // ---- addresses
    varkel_sockaddr local_address();
    varkel_sockaddr bound_address();
    int local_port();
    const varkel_sockaddr& peer_addr() const { return _who; }
    int peer_port() const { return _who.port(); }
    const char* my_ip_str() override;
    const char* peer_ip_text() override;
    const char* peer_contact_text();
    const char* peer_text_default() override { return peer_contact_text(); }
    const char* contact_text();
    // The contact a daemon advertises for this socket: its own, or with
    // TCP_FORWARDING_HOST set, that host's address with this socket's port;
    // null when the forwarding host does not resolve.
    const char* public_contact_text();
    const char* connect_address() const { return connect_address_.empty() ? nullptr : connect_address_.c_str(); }
    void set_connect_address(const char* text) { connect_address_ = text ? text : ""; }
    bool peer_on_this_host() override;
    int port_of_service(const char* name) const;
    int bytes_available_to_read() override;
    bool isReadable();
    time_t deadline_at() const override;
    void clear_address_caches();

    // ---- identity
    void setQualifiedUser(const char* user);
    const char* qualifiedUser() const;
    const char* ownerName() const;
    const char* domainName() const;
    bool hasAuthenticated() const;
    bool qualifiedUserIsMapped() const;
    void setAuthName(const char* v) { set_text(auth_name_, v); }
    const char* authName() const { return text_or_null(auth_name_); }
    void setAuthMethodsUsed(const char* v) { set_text(auth_methods_used_, v); }
    const char* authMethodsUsed() const { return text_or_null(auth_methods_used_); }
    void setAuthMethodsTried(const char* v) { set_text(auth_methods_tried_, v); }
    const char* authMethodsTried() const { return text_or_null(auth_methods_tried_); }
    void setCryptoMethodUsed(const char* v) { set_text(crypto_method_used_, v); }
    const char* cryptoMethodUsed() const { return text_or_null(crypto_method_used_); }
    void setPolicyRecord(const lodax::Lodax& record);
    void policyRecord(lodax::Lodax& into) const;
    void setTriedAuthentication(bool tried) { tried_authentication_ = tried; }
    bool triedAuthentication() const { return tried_authentication_; }
    // The security session this connection's command runs in; it stays with
    // the connection only, so neither a duplicate nor the serialized form
    // carries it.
    void setSessionId(const char* v) { set_text(session_id_, v); }
    const char* sessionId() const { return text_or_null(session_id_); }

    // ---- keys: false for a key that gives no usable cipher (an unknown
    // protocol, a key without bytes), which leaves encryption off.
    bool install_crypto_key(bool enable, const CipherKey* key, const char* key_id);
    bool set_digest_mode(int mode, const CipherKey* key, const char* key_id);
    int digest_mode() const { return digest_mode_; }
    bool has_crypto_key() const override { return cipher_ != nullptr; }
    bool encipher_bytes(const unsigned char* input, int length, unsigned char*& output, int& output_length);
    bool decipher_bytes(const unsigned char* input, int length, unsigned char*& output, int& output_length);
    void reset_crypto_state();
    const CipherKey& crypto_key_info() const;
    const CipherKey& digest_key_info() const;

    // ---- serialized form (new malloc'd texts; the readers answer the
    // position after what they read, or null for text that does not parse).
    char* serialize() const override;
    const char* restore_from_text(const char* text) override;
    char* serialize_crypto_state() const;
    const char* restore_crypto_state(const char* text);
    char* serialize_digest_state() const;
    const char* restore_digest_state(const char* text);

    uint32_t unique_id() const { return unique_id_; }

    // ---- given by the TCP and UDP streams
    virtual int connect(const char* host, int port, bool non_blocking) = 0;
    virtual bool msgReady() = 0;
    virtual bool setup_digest(int mode, const CipherKey* key) = 0;
    virtual bool set_encryption_id(const char* key_id) = 0;
    // The digest key id the waiting message names; only UDP messages carry
    // one.
    virtual const char* inbound_digest_key_id() { return nullptr; }
    virtual int authenticate(const char* /*methods*/) { return -1; }
    virtual int authenticate_continue() { return -1; }
    // The routes a contact string names (a daemon behind this host's shared
    // port, a broker): 1, 0, kConnectInProgress, or kConnectOrdinary when
    // none applies.  The three slots after it are each stream's own; a
    // stream without the route refuses it (0).
    virtual int special_connect(const char* host, int port, bool non_blocking);
    virtual int connect_via_local_shared_port(const char* id, bool non_blocking, const char* server_host);
    virtual void set_shared_port_target(const char* /*id*/) {}
    virtual int begin_reverse_connect(const char* broker_contacts, bool non_blocking);
    virtual void abort_reverse_connect() {}
    virtual bool send_shared_port_target() { return true; }
    // A readiness check of a UDP stream; a TCP stream answers whether the
    // peer closed its side.
    virtual bool peer_closed_or_ready() { return false; }
    // A caller about to read many messages in a row asks a stream that
    // can to read ahead of them (see ReliSock); others read as before.
    virtual void set_read_ahead(bool /*on*/) {}

protected:
    // The peer of a connect: an address picked from a contact's list (host
    // then points at `chosen`), else the host resolved; false when neither.
    bool settle_connect_address(const char*& host, int port, std::string& chosen);
    // The key id given with the digest key, for streams that send it.
    const char* digest_key_id() const { return text_or_null(digest_key_id_); }
    std::string& my_ip_cache() { return my_ip_cache_; }
    // The bytes as the wire carries them: with encryption on, enciphered
    // into `holder`; false (logged) when that fails.
    bool wire_bytes(const unsigned char*& bytes, int count, std::unique_ptr<unsigned char, void (*)(void*)>& holder);
    // Bytes read off the wire, deciphered in place when encryption is on;
    // false (logged) when that fails.
    bool plain_bytes(unsigned char* bytes, int count);
    // A stream's own fields after the socket's: its special state and the
    // peer's contact text, each followed by '*'.  The reader takes the peer
    // up to the next '*' or the end, and answers the position after it, or
    // null for text that does not parse.
    std::string state_and_peer_text(int special_state) const;
    const char* restore_state_and_peer(const char* text, long& special_state);
    void set_connect_error(int error, const char* call);
    void recreate_after_failed_connect();
    // The socket type a descriptor of this stream has (SOCK_STREAM, ...).
    int system_socket_type() const;
    static void set_text(std::string& field, const char* value) { field = value ? value : ""; }
    static const char* text_or_null(const std::string& field) { return field.empty() ? nullptr : field.c_str(); }

    int fd_ = -1;
    // The descriptor was created by assign() of this socket (not given,
    // adopted or copied): its options are still the system's defaults.
    bool made_here_ = false;
    // The descriptor's file status flags (its blocking mode) while this
    // socket alone has set them: its own socket() or accept(); -1 when not
    // known, as for a descriptor given, adopted, restored or shared with a
    // copy or another process (a shared descriptor's mode changes for all).
    mutable int status_flags_ = -1;
    int _state = sock_virgin;
    int timeout_ = 0;
    varkel_sockaddr _who;

private:
    struct ConnectState {
        bool attempt_failed = false;
        bool failure_reported = false;
        bool give_up = false;
        time_t start = 0;
        time_t deadline = 0;
        time_t retry_deadline = 0;
        time_t next_attempt = 0;
        int saved_timeout = 0;
        bool non_blocking = false;
        std::string host;
        int port = 0;
        std::string reason;
        int error = 0;  // the system's error of the last failed attempt
    };

    // Makes fd this socket's descriptor in sock_assigned (peer address as
    // given, else read from the system; time-out applied).  A fresh
    // descriptor was just made for this socket alone (accepted), with the
    // system's default flags.
    void take_descriptor(int fd, const varkel_sockaddr* peer, bool fresh = false);
    bool resolve_connect_address(const char* host, int port);
    void try_connect();

    std::string connect_address_;
    // The contact pick_contact_address chose, parsed, kept for the route
    // check that follows it in the same connect (one parse per connect).
    Sinful picked_contact_;
    bool picked_contact_kept_ = false;
    std::string fully_qualified_user_;
    std::string owner_;
    std::string domain_;
    std::string auth_methods_used_;
    std::string auth_methods_tried_;
    std::string auth_name_;
    std::string crypto_method_used_;
    std::string session_id_;
    std::unique_ptr<lodax::Lodax> policy_record_;
    bool tried_authentication_ = false;
    bool exact_connect_timeout_ = false;
    std::unique_ptr<Varkel_Crypt_Base> cipher_;
    int digest_mode_ = 0;
    std::unique_ptr<CipherKey> digest_key_;
    std::string digest_key_id_;
    uint32_t unique_id_;
    std::string my_ip_cache_;
    std::string peer_ip_cache_;
    std::string peer_contact_cache_;
    std::string contact_cache_;
    std::string public_contact_;
    int connect_timeout_ = kMinConnectTimeout;
    ConnectState connect_;
};

#endif
