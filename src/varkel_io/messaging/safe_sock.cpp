// SafeSock: connecting, sending, receiving and filing datagrams, reading,
// digests and the serialized form (see the header).
#include "varkel_io/messaging/safe_sock.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/clock_seam.h"
#include "platform/secure_random.h"
#include "varkel_io/messaging/contact_utils.h"
#include "varkel_io/messaging/internal/digest_mac.h"
#include "varkel_io/messaging/selector.h"
#include "varkel_io/messaging/socket_calls.h"
#include "varkel_utils/config/malloc_text.h"
#include "varkel_utils/config/param_info.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/net/resolver.h"

namespace {

// The id of outgoing messages, shared by every socket of the process.  A
// number of 0 means no id yet: the fixed parts and the first number are
// drawn then, from the secure source, so a peer cannot predict the ids of
// another sender's fragments and slip its own in.
class OutgoingMsgIds {
public:
    // False when no id could be drawn.
    bool current(_varkelMsgID& out) {
        // The lock covers the test, the draw and the copy, so two threads that start together
        // share one draw and no caller sees a half-filled id.
        std::lock_guard<std::mutex> lock(mutex_);
        // A failed draw leaves the number at 0, so the next call tries again.
        if (id_.msgNo == 0 && !draw()) return false;
        out = id_;
        return true;
    }
    void advance() {
        std::lock_guard<std::mutex> lock(mutex_);
        // The step is done in unsigned arithmetic because signed overflow is undefined. 0x7fffffff
        // is followed by 0x80000000, and 0xffffffff by 0, which makes the next current() draw a
        // wholly new id.
        id_.msgNo = static_cast<int32_t>(static_cast<uint32_t>(id_.msgNo) + 1);
    }

private:
    bool draw() {
        uint32_t words[4];
        if (!platform::secure_random_bytes(words, sizeof words)) {
            dprintf(D_ALWAYS, "SafeSock: cannot make a message id: the secure random source failed\n");
            return false;
        }
        id_.ip_addr = static_cast<int32_t>(words[0]);
        // Only the low 16 bits are kept, so this part stays within 0 to 65535.
        id_.pid = static_cast<int32_t>(words[1] & 0xffff);
        id_.time = static_cast<int32_t>(words[2]);
        // A drawn 0 becomes 1, since a stored 0 would read as "no id yet" and cause another draw.
        id_.msgNo = static_cast<int32_t>(words[3] == 0 ? 1 : words[3]);
        return true;
    }

    std::mutex mutex_;
    _varkelMsgID id_;
};

// The object is built on the first call, so even a socket constructed during static initialization
// finds it ready.
OutgoingMsgIds& outgoing_ids() {
    static OutgoingMsgIds ids;
    return ids;
}

}  // namespace

SafeSock::SafeSock() : long_msgs_(LongMsgLimits::from_config(), kDefaultStaleSeconds) { init(); }

// The state travels through serialize() and restore_from_text(); received messages and fragments
// stay with the original. The restore comes after init(), and a failure can only be logged, as a
// constructor has no result to return.
SafeSock::SafeSock(const SafeSock& other)
    : Sock(other), long_msgs_(LongMsgLimits::from_config(), kDefaultStaleSeconds) {
    init();
    MallocText text(other.serialize());
    if (!text || !restore_from_text(text.get())) {
        dprintf(D_ALWAYS, "SafeSock: the copy could not take over the state of the original\n");
    }
}

// Within a destructor the call resolves to SafeSock's own close(), which runs while the members it
// clears still exist.
SafeSock::~SafeSock() { close(); }

void SafeSock::init() {
    long_msgs_.clear();
    // long_msg_ points into long_msgs_ and owns nothing, so it must be nulled whenever the table
    // is cleared.
    long_msg_ = nullptr;
    msg_ready_ = false;
    // A negative size means "not read from the configuration yet"; connect() fills it in when
    // first needed.
    network_fragment_size_ = loopback_fragment_size_ = -1;
    _varkelMsgID unused;
    // This draws the process-wide id early. The answer can be ignored because end_of_message()
    // asks again and sends nothing without an id.
    outgoing_ids().current(unused);
}

Stream* SafeSock::clone() const { return new SafeSock(*this); }

// Everything received but unread is dropped and the digest checker goes too, so a later use of the
// object starts without a ready message and needs setup_digest() again.
bool SafeSock::close() {
    long_msgs_.clear();
    long_msg_ = nullptr;
    msg_ready_ = false;
    short_msg_.reset();
    md_checker_.reset();
    return Sock::close();
}

// ---------------------------------------------------------------- connecting

int SafeSock::connect(const char* host, int port, bool non_blocking) {
    if (!host || port < 0) return 0;
    std::string chosen;
    if (!settle_connect_address(host, port, chosen)) return 0;
    const int special = special_connect(host, port, non_blocking);
    // Any other value is the final answer of a special route. kConnectOrdinary means the steps
    // below must still be done, which is also what begin_reverse_connect() answers for datagrams.
    if (special != kConnectOrdinary) return special;

    // The result of bind() is not looked at here; the state tested next tells whether it worked. A
    // socket that is already bound keeps its binding, while any other state at that point answers
    // 0.
    if (_state == sock_virgin || _state == sock_assigned) bind(_who.protocol_kind(), true, 0, false);
    if (_state != sock_bound) {
        dprintf(D_ALWAYS, "SafeSock::connect bind() failed: _state = %d\n", _state);
        return 0;
    }
    // The two sizes are kept per socket once read, so a later change of the configuration does not
    // reach a socket that already holds them.
    if (network_fragment_size_ < 0) {
        network_fragment_size_ = param_get_int("UDP_NETWORK_FRAGMENT_SIZE", kDefaultNetworkFragmentSize);
    }
    if (loopback_fragment_size_ < 0) {
        loopback_fragment_size_ = param_get_int("UDP_LOOPBACK_FRAGMENT_SIZE", kDefaultLoopbackFragmentSize);
    }
    out_msg_.set_fragment_size(_who.loopback() ? loopback_fragment_size_ : network_fragment_size_);
    // No connect call is made on the descriptor itself: the peer stays in _who, which
    // end_of_message() hands to sendMsg for each message.
    _state = sock_connect;
    return 1;
}

int SafeSock::connect_via_local_shared_port(const char*, bool, const char*) {
    dprintf(D_ALWAYS, "SharedPortClient: WARNING: UDP not supported.  Failing to connect to %s.\n",
            connect_address() ? connect_address() : "");
    return 0;
}

int SafeSock::begin_reverse_connect(const char*, bool) {
    dprintf(D_ALWAYS,
            "BRXClient: WARNING: UDP not supported by BRX.  Will therefore try to send packet directly to %s.\n",
            connect_address() ? connect_address() : "");
    // Unlike the shared-port route, which fails with 0, this answer lets the connection go on to
    // the broker's target directly.
    return kConnectOrdinary;
}

void SafeSock::set_shared_port_target(const char* id) {
    if (!id) return;
    dprintf(D_ALWAYS,
            "WARNING: UDP does not support connecting to a shared port! (requested address is %s with "
            "SharedPortID=%s)\n",
            connect_address() ? connect_address() : "", id);
}

const char* SafeSock::my_ip_str() {
    if (_state != sock_connect) {
        dprintf(D_ALWAYS, "ERROR: SafeSock::my_ip_str() called on socket that is not in connected state\n");
        return nullptr;
    }
    std::string& cache = my_ip_cache();
    // Only a successful lookup fills the cache, so after a failure the next call starts over. The
    // returned pointer refers to the cached string and must not be freed.
    if (!cache.empty()) return cache.c_str();
    // The system picks the local address of a route when a datagram socket
    // is connected: a scratch socket finds it without sending anything.
    SafeSock probe;
    if (!probe.bind(_who.protocol_kind(), true, 0, false)) {
        dprintf(D_ALWAYS, "ERROR: SafeSock::my_ip_str()'s attempt to bind a new SafeSock failed.\n");
        return nullptr;
    }
    if (probe._state != sock_bound) {
        dprintf(D_ALWAYS, "SafeSock::my_ip_str() failed to bind: _state = %d\n", probe._state);
        return nullptr;
    }
    if (varkel_connect(probe.fd_, _who) != 0) {
        dprintf(D_ALWAYS, "SafeSock::my_ip_str() failed to connect, errno = %d\n", errno);
        return nullptr;
    }
    varkel_sockaddr local;
    if (varkel_getsockname(probe.fd_, local) != 0 || !local.is_valid()) return nullptr;
    cache = local.ip_text(false).c_str();
    return cache.c_str();
}

// ---------------------------------------------------------------- sending

int SafeSock::write_bytes(const void* data, int count) {
    if (count <= 0) return 0;
    const auto* bytes = static_cast<const unsigned char*>(data);
    // A buffer left here by wire_bytes is released with free on return, which is after putn has
    // run.
    std::unique_ptr<unsigned char, void (*)(void*)> enciphered(nullptr, &free);
    if (!wire_bytes(bytes, count, enciphered)) return -1;
    // The digest takes the same bytes that putn queues, in the same order, and end_of_message()
    // computes the result from them.
    if (md_checker_) md_checker_->addMD(bytes, count);
    return out_msg_.putn(reinterpret_cast<const char*>(bytes), count);
}

bool SafeSock::end_of_message() {
    bool result;
    switch (_coding) {
        case stream_encode: {
            // Without a checker the digest is null, and the free below accepts that.
            unsigned char* digest = md_checker_ ? md_checker_->computeMD() : nullptr;
            _varkelMsgID id;
            const bool have_id = outgoing_ids().current(id);
            // The order of the test matters: sendMsg is not reached when no id could be drawn.
            result = have_id && out_msg_.sendMsg(fd_, _who, id, digest) >= 0;
            free(digest);
            if (have_id) {
                // The number moves on even if sendMsg failed, so the next message does not go out
                // under an id that has already been tried.
                outgoing_ids().advance();
            } else {
                // The queued bytes must go, or they would be sent in front of the next message.
                out_msg_.discardMessage();
            }
            reset_crypto_state();
            // Sending returns here, so the authentication mark and the permission for an empty
            // message below are left alone by it.
            return result;
        }
        case stream_decode: result = close_ready_message(); break;
        default: result = false; break;
    }
    reset_crypto_state();
    // Every UDP message may carry its own authentication.
    setTriedAuthentication(false);
    // The permission turns a failed end into a success, for instance when unread bytes were left,
    // and is cleared as it is used so that it covers one message.
    if (allow_empty_message_) {
        clear_allow_empty_message();
        result = true;
    }
    return result;
}

bool SafeSock::close_ready_message() {
    // Ending when nothing is ready counts as success; false is kept for a ready message that still
    // had unread bytes.
    if (!msg_ready_) return true;
    bool consumed;
    if (long_msg_) {
        // consumed() has to be asked before remove(), after which the pointer may no longer be
        // used.
        consumed = long_msg_->consumed();
        long_msgs_.remove(long_msg_);
        long_msg_ = nullptr;
    } else {
        consumed = short_msg_.consumed();
        short_msg_.reset();
    }
    msg_ready_ = false;
    return consumed;
}

// ---------------------------------------------------------------- receiving

int SafeSock::handle_incomming_packet() {
    clear_address_caches();
    if (msg_ready_) {
        dprintf(D_ALWAYS,
                "ERROR: receiving new UDP message but found a %s message still waiting to be closed (consumed=%d). "
                "Closing it now.\n",
                long_msg_ ? "long" : "short", (long_msg_ ? long_msg_->consumed() : short_msg_.consumed()) ? 1 : 0);
        // end_of_message() acts on the current direction. On a socket set to encode it would send
        // the outgoing message instead of closing the received one, so the direction is switched
        // for the call and put back afterwards.
        const int saved = _coding;
        _coding = stream_decode;
        end_of_message();
        _coding = saved;
    }
    varkel_sockaddr from;
    // MSG_TRUNC answers a datagram's whole size, so one too large for the
    // buffer is seen as such instead of being taken cut short.
    const ssize_t got = varkel_recvfrom(fd_, short_msg_.datagram(), safe_msg::kMaxPacketSize, MSG_TRUNC, from);
    if (got < 0) {
        dprintf(D_NETWORK, "recvfrom failed: errno = %d\n", errno);
        // The 0 returned here also stands for a dropped datagram or an incomplete message. The
        // flag is what lets wait_for_message() tell a failure apart and stop.
        receive_failed_ = true;
        return 0;
    }
    // The sender becomes the peer, so a reply written on this socket goes back to it.
    _who = from;
    if (is_debug_level_wanted(D_NETWORK)) {
        dprintf(D_NETWORK, "RECV %d bytes at %s from %s\n", static_cast<int>(got), socket_ip_string(fd_),
                _who.contact_text().c_str());
    }
    // Every oversized length becomes the limit plus one before the narrowing to int, and
    // file_received() treats all values above the limit alike.
    return file_received(got > safe_msg::kMaxPacketSize ? safe_msg::kMaxPacketSize + 1 : static_cast<int>(got));
}

int SafeSock::file_datagram(const void* bytes, int length) {
    if (msg_ready_) close_ready_message();
    // Negative and oversized lengths are passed on as one oversized value, so they are counted and
    // logged like a bad datagram from the network, and the buffer is not touched.
    if (length < 0 || length > safe_msg::kMaxPacketSize) return file_received(safe_msg::kMaxPacketSize + 1);
    if (length > 0) memcpy(short_msg_.datagram(), bytes, static_cast<size_t>(length));
    return file_received(length);
}

int SafeSock::file_received(int length) {
    ++udp_message_stats().datagrams;
    // The datagram already lies in the short message's buffer, so reset() must leave those bytes
    // in place.
    short_msg_.reset();
    // An oversized datagram gets size -1, which skips readHeader and is then caught by the size
    // test.
    int size = length > safe_msg::kMaxPacketSize ? -1 : length;
    bool last = false;
    int seq = 0;
    _varkelMsgID id;
    char* data = nullptr;
    const bool whole = size >= 0 && short_msg_.readHeader(size, last, seq, id, data);
    // The test follows readHeader, which receives size by reference, so it applies to the value
    // readHeader leaves as well as to the length that came in.
    if (size < 1 || size > safe_msg::kMaxPacketSize) {
        dprintf(D_ALWAYS, "IO: Incoming datagram improperly sized\n");
        short_msg_.reset();
        return 0;
    }
    if (whole) {
        msg_ready_ = true;
        // A null long_msg_ with msg_ready_ set tells the readers to take the message from
        // short_msg_.
        long_msg_ = nullptr;
        dprintf(D_NETWORK, "\tFull msg [%d bytes]\n", size);
        return 1;
    }
    dprintf(D_NETWORK, "\tFrag [%d bytes]\n", size);
    FragmentSecurity security;
    // The key ids and the digest come from this fragment's header and must accompany its data into
    // the table, because short_msg_ is reused for the next datagram.
    security.md_key_id = short_msg_.incoming_md_key_id();
    security.md = short_msg_.received_digest();
    security.enc_key_id = short_msg_.incoming_enc_key_id();
    _varkelInMsg* done = long_msgs_.file(id, last, seq, size, data, security);
    // Null means that no message is complete after this fragment. Otherwise the result still
    // belongs to the table, and close_ready_message() removes it there.
    if (!done) return 0;
    long_msg_ = done;
    msg_ready_ = true;
    return 1;
}

bool SafeSock::wait_for_message() {
    // One deadline for the whole wait: datagrams that are dropped must not
    // keep a reader waiting past its time-out.
    const int64_t deadline = timeout_ > 0 ? clock_services().now() + timeout_ : 0;
    receive_failed_ = false;
    // Readiness is tested before the descriptor, so a message filed through file_datagram() can be
    // read from a socket that has no descriptor.
    while (!msg_ready_) {
        if (fd_ < 0 || receive_failed_) return false;
        if (timeout_ > 0) {
            // Past the deadline the rest is held at 0, which makes a last check without waiting.
            const int64_t left = std::max<int64_t>(deadline - clock_services().now(), 0);
            Selector selector;
            selector.add_fd(fd_, Selector::IO_READ);
            selector.set_wait(static_cast<long>(left));
            selector.execute();
            if (selector.expired()) return false;
            if (!selector.any_ready()) {
                dprintf(D_NETWORK, "select returns %d, recv failed\n", selector.last_result());
                return false;
            }
        }
        // The answer is not needed: the loop goes by msg_ready_ and receive_failed_, which the
        // call updates.
        handle_incomming_packet();
    }
    return true;
}

int SafeSock::get_bytes(void* destination, int count) {
    if (count <= 0) {
        dprintf(D_NETWORK, "SafeSock::get_bytes - refusing a read of %d bytes\n", count);
        return -1;
    }
    // 0 means that no message came, through time-out or failure. A refused count, a short read and
    // failed deciphering answer -1.
    if (!wait_for_message()) return 0;
    auto* bytes = static_cast<char*>(destination);
    const int got = long_msg_ ? long_msg_->getn(bytes, count) : short_msg_.getn(bytes, count);
    if (got != count) {
        dprintf(D_NETWORK, "SafeSock::get_bytes - failed because bytes read is different from bytes requested\n");
        return -1;
    }
    if (!plain_bytes(reinterpret_cast<unsigned char*>(bytes), count)) return -1;
    return count;
}

int SafeSock::read_in_place(char*& pointer, char delimiter) {
    if (!wait_for_message()) return 0;
    void* found = nullptr;
    const int got = long_msg_ ? long_msg_->getPtr(found, delimiter) : short_msg_.getPtr(found, delimiter);
    // The caller's pointer is changed only when something was found.
    if (got > 0) pointer = static_cast<char*>(found);
    return got;
}

bool SafeSock::peek_byte(char& byte) {
    if (!wait_for_message()) return false;
    return (long_msg_ ? long_msg_->peek(byte) : short_msg_.peek(byte)) == 1;
}

bool SafeSock::at_end_of_message() { return msg_ready_ && (long_msg_ ? long_msg_->consumed() : short_msg_.consumed()); }

// ---------------------------------------------------------------- keys

bool SafeSock::setup_digest(int /*mode*/, const CipherKey* key) {
    // A null key takes the checker away. The checker is replaced first because a message that is
    // already waiting is verified against the new one just below.
    md_checker_.reset(key ? new DigestMac(key) : nullptr);
    // A sender sets its digest up before any message has come in: there is
    // nothing to check then.
    bool verified = true;
    if (msg_ready_) {
        verified = long_msg_ ? long_msg_->verifyMD(md_checker_.get()) : short_msg_.verifyMD(md_checker_.get());
    }
    // A key id that cannot be set makes the call fail even if the waiting message was verified.
    if (!out_msg_.set_MD_key_id(digest_key_id())) return false;
    return verified;
}

bool SafeSock::set_encryption_id(const char* key_id) { return out_msg_.set_encryption_id(key_id); }

const char* SafeSock::inbound_digest_key_id() {
    char byte;
    // The peek is made to wait for a message, since the key id comes with it; the byte itself is
    // not used. No message, or none with a byte to peek at, answers null.
    if (!peek_byte(byte)) return nullptr;
    return long_msg_ ? long_msg_->incoming_md_key_id() : short_msg_.incoming_md_key_id();
}

const char* SafeSock::inbound_cipher_key_id() {
    char byte;
    if (!peek_byte(byte)) return nullptr;
    return long_msg_ ? long_msg_->incoming_enc_key_id() : short_msg_.incoming_enc_key_id();
}

// ---------------------------------------------------------------- serialized form

char* SafeSock::serialize() const {
    MallocText sock_text(Sock::serialize());
    if (!sock_text) return nullptr;
    // The Sock part comes first and the state and peer follow, the order in which
    // restore_from_text() reads them back.
    const std::string text = sock_text.get() + state_and_peer_text(special_state_);
    // The caller owns the copy and releases it with free. Null is returned when the Sock part or
    // this allocation fails.
    char* copy = strdup(text.c_str());
    return copy;
}

const char* SafeSock::restore_from_text(const char* text) {
    VARKEL_ASSERT_AS(text != nullptr, "buf");
    const char* p = Sock::restore_from_text(text);
    if (!p) {
        dprintf(D_ALWAYS, "SafeSock: the socket part of the serialized text does not parse\n");
        return nullptr;
    }
    long state = 0;
    p = restore_state_and_peer(p, state);
    // special_state_ is changed only once the state and the peer have both been parsed. The
    // returned position lies just after them, and null reports a failure.
    if (p) special_state_ = static_cast<int>(state);
    return p;
}
