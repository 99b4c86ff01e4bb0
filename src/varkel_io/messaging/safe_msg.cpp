// The packet layer under the UDP message stream (see the header).  Every
// length a datagram announces is checked against the bytes it brought
// before anything is read at it; every read of a long message stays within
// the fragments that are there, which completion guarantees are exactly
// fragments 0 to the last one.
#include "varkel_io/messaging/internal/safe_msg.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/clock_seam.h"
#include "varkel_io/messaging/contact_utils.h"
#include "varkel_io/messaging/internal/digest_mac.h"
#include "varkel_io/messaging/socket_calls.h"
#include "varkel_utils/log/dprintf.h"
#include "varkel_utils/log/fatal_error.h"
#include "varkel_utils/net/sockaddr.h"

namespace {

using namespace safe_msg;

// The most fragments a message may have: sequence numbers are 16 bits.
constexpr size_t kMaxFragments = 65536;

// Going through unsigned char keeps bytes of 0x80 and above from turning negative: 0x01 0x90 gives
// 400 whatever the sign of char.
uint32_t read_be16(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t{u[0]} << 8) | u[1];
}

// Each byte is widened to 32 unsigned bits before it is shifted, so a top byte of 0x80 or more
// does not shift into a sign bit.
uint32_t read_be32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
}

// Only the low 16 bits are kept; 65537 would be written as 1.
void write_be16(char* p, uint32_t v) {
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v);
}

void write_be32(char* p, uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

// A key id from the wire as a zero-terminated text.
std::string key_id_text(const char* p, int length) { return std::string(p, strnlen(p, static_cast<size_t>(length))); }

}  // namespace

// ================================================================ _varkelPacket

_varkelPacket::_varkelPacket() : buffer_(new char[kMaxPacketSize]) { data_ = buffer_.get() + kHeaderSize; }

_varkelPacket::~_varkelPacket() = default;

// The bytes set aside between the datagram header and the payload: the security header, the digest
// key id with its digest, and the encryption key id. It is 0 when neither id is set. writeHeader()
// must fill exactly this space.
int _varkelPacket::reserved_size() const {
    if (outgoing_md_key_id_.empty() && outgoing_enc_key_id_.empty()) return 0;
    int size = kSecurityHeaderSize;
    if (!outgoing_md_key_id_.empty()) size += static_cast<int>(outgoing_md_key_id_.size()) + kMacSize;
    if (!outgoing_enc_key_id_.empty()) size += static_cast<int>(outgoing_enc_key_id_.size());
    return size;
}

// Counted from after the datagram header, so it includes the security header. The lower bound of
// reserved_size() + 1 leaves room for one payload byte even when long key ids meet a small
// fragment size.
int _varkelPacket::capacity() const { return std::max(fragment_size_ - kHeaderSize, reserved_size() + 1); }

// Readies the packet for a new message. The outgoing key ids survive, so writing resumes after the
// space they need, and a fragment size asked for while the packet held data takes effect now.
void _varkelPacket::reset() {
    cur_index_ = reserved_size();
    length_ = cur_index_;
    incoming_md_key_id_.clear();
    incoming_enc_key_id_.clear();
    md_received_ = false;
    verified_ = true;
    fragment_size_ = desired_fragment_size_;
}

// Zero or less selects the default and anything else is clamped to the permitted range; the value
// chosen is returned. A packet already holding payload keeps its present size until reset(), since
// it may hold more than a smaller size allows.
int _varkelPacket::set_fragment_size(int size) {
    if (size <= 0) size = kDefaultFragmentSize;
    size = std::clamp(size, kMinFragmentSize, kMaxFragmentSize);
    if (size != desired_fragment_size_) {
        desired_fragment_size_ = size;
        if (empty()) fragment_size_ = size;
    }
    return size;
}

// Takes the field's key id (and its extra bytes) back out of the header.
void _varkelPacket::drop_key_id(std::string& field, int extra) {
    if (field.empty()) return;
    if (cur_index_ > 0) {
        cur_index_ -= static_cast<int>(field.size()) + extra;
        // With both ids gone the security header itself is not needed. For a lone 8-byte digest
        // id, cur_index_ was kSecurityHeaderSize + 8 + kMacSize; taking off 8 + kMacSize leaves
        // just the header, which becomes 0.
        if (cur_index_ == kSecurityHeaderSize) cur_index_ = 0;
        VARKEL_ASSERT_AS(cur_index_ >= 0, "curIndex >= 0");
    }
    field.clear();
}

// The packet must hold no payload, because changing an id moves the place where the payload starts
// and bytes already stored would not move along. A null or empty key_id removes the id. An id that
// is too long is refused before the old one is dropped, so the old one stays in force.
bool _varkelPacket::set_key_id(std::string& field, const char* key_id, int extra) {
    VARKEL_ASSERT_AS(empty(), "empty()");
    const size_t wanted = key_id ? strlen(key_id) : 0;
    if (wanted > static_cast<size_t>(kMaxKeyIdLength)) {
        dprintf(D_ALWAYS, "SafeMsg: refusing a key id of %zu bytes\n", wanted);
        return false;
    }
    drop_key_id(field, extra);
    if (wanted > 0) {
        field = key_id;
        // The first id to be set also brings in the security header; the second one only adds its
        // own bytes. The result agrees with reserved_size().
        cur_index_ = (cur_index_ == 0 ? kSecurityHeaderSize : cur_index_) + static_cast<int>(wanted) + extra;
    }
    length_ = cur_index_;
    return true;
}

bool _varkelPacket::set_MD_key_id(const char* key_id) { return set_key_id(outgoing_md_key_id_, key_id, kMacSize); }

bool _varkelPacket::set_encryption_id(const char* key_id) {
    if (key_id && *key_id) {
        dprintf(D_SECURITY | D_FULLDEBUG, "set_encryption_id: setting key length %d\n",
                static_cast<int>(strlen(key_id)));
    }
    return set_key_id(outgoing_enc_key_id_, key_id, 0);
}

// Copies what fits and returns that number, leaving the rest to the caller: with room for 100, a
// request of 250 stores 100.
int _varkelPacket::putn(const char* dta, int size) {
    const int room = capacity() - cur_index_;
    // A negative room or size must become 0 here, as the cast to size_t below would turn it into a
    // huge length.
    const int n = std::max(0, std::min(room, size));
    memcpy(buffer_.get() + kHeaderSize + cur_index_, dta, static_cast<size_t>(n));
    cur_index_ += n;
    length_ = cur_index_;
    return n;
}

// Fills in the space in front of the payload, so it is called once the payload is complete and
// length_ is final. Numbers are written high byte first, matching the offsets readHeader() uses.
void _varkelPacket::writeHeader(bool last, int seq, const _varkelMsgID& id, const unsigned char* mac) {
    char* b = buffer_.get();
    memcpy(b, kMagic, 8);
    b[8] = last ? 1 : 0;
    write_be16(b + 9, static_cast<uint32_t>(seq));
    // This length covers the security header as well as the payload. readHeader() compares it with
    // the size of the datagram.
    write_be16(b + 11, static_cast<uint32_t>(length_));
    write_be32(b + 13, static_cast<uint32_t>(id.ip_addr));
    // Only 16 bits travel: a pid of 70000 arrives as 4464. The receiver therefore identifies
    // messages by the shortened value.
    write_be16(b + 17, static_cast<uint32_t>(id.pid));
    write_be32(b + 19, static_cast<uint32_t>(id.time));
    write_be16(b + 23, static_cast<uint32_t>(id.msgNo));
    if (outgoing_md_key_id_.empty() && outgoing_enc_key_id_.empty()) return;

    char* s = b + kHeaderSize;
    const int md_length = static_cast<int>(outgoing_md_key_id_.size());
    const int enc_length = static_cast<int>(outgoing_enc_key_id_.size());
    memcpy(s, kSecurityTag, 4);
    // Bit 1 announces a digest key id and digest, bit 2 an encryption key id; with both the field
    // is 3.
    write_be16(s + 4, (md_length ? 1u : 0u) | (enc_length ? 2u : 0u));
    write_be16(s + 6, static_cast<uint32_t>(md_length));
    write_be16(s + 8, static_cast<uint32_t>(enc_length));
    char* p = s + kSecurityHeaderSize;
    if (md_length) {
        memcpy(p, outgoing_md_key_id_.data(), static_cast<size_t>(md_length));
        p += md_length;
        // The flags announce a digest: without one, zeros keep the layout
        // the receiver reads (and fail its check) instead of whatever the
        // buffer held before.
        if (mac) {
            memcpy(p, mac, kMacSize);
        } else {
            memset(p, 0, kMacSize);
        }
        p += kMacSize;
    }
    if (enc_length) memcpy(p, outgoing_enc_key_id_.data(), static_cast<size_t>(enc_length));
}

// On entry length is the number of bytes in the buffer; on return it is the payload length, or -1
// if the datagram must be dropped. The result is true for a short message, which has no datagram
// header, and false for a fragment. last, seq and id are set only for a fragment, so callers must
// look at both the result and length.
bool _varkelPacket::readHeader(int& length, bool& last, int& seq, _varkelMsgID& id, char*& data) {
    md_received_ = false;
    const int received = length;
    char* b = buffer_.get();
    if (received >= 8 && memcmp(b, kMagic, 8) == 0) {
        if (received < kHeaderSize) {
            dprintf(D_NETWORK, "SafeMsg: dropping a fragment of %d bytes, shorter than its header\n", received);
            length = -1;
            return false;
        }
        last = b[8] != 0;
        seq = static_cast<int>(read_be16(b + 9));
        length_ = static_cast<int>(read_be16(b + 11));
        id.ip_addr = static_cast<int32_t>(read_be32(b + 13));
        id.pid = static_cast<int32_t>(read_be16(b + 17));
        id.time = static_cast<int32_t>(read_be32(b + 19));
        id.msgNo = static_cast<int32_t>(read_be16(b + 23));
        data_ = b + kHeaderSize;
        dprintf(D_NETWORK, "Fragmentation Header: last=%d,seq=%d,len=%d,data=[25]\n", last ? 1 : 0, seq, length_);
        // The announced length must match the datagram exactly, neither more nor less: one of
        // kHeaderSize + 100 bytes has to announce 100. This bounds all later reads from data_.
        if (kHeaderSize + length_ != received) {
            dprintf(D_NETWORK, "SafeMsg: dropping a fragment whose length %d disagrees with the %d bytes received\n",
                    length_, received - kHeaderSize);
            length = -1;
            return false;
        }
        // Only fragment 0 carries a security header; a later fragment's
        // payload may begin with the tag's bytes and is all payload.
        const bool ok = seq != 0 || readSecurityHeader(length_);
        length = ok ? length_ : -1;
        data = data_;
        return false;
    }
    if (received >= 0) length_ = received;
    data_ = b;
    // length_ is passed by reference and shrinks by the security header, while data_ moves past
    // it, so both describe only the payload afterwards.
    const bool ok = readSecurityHeader(length_);
    length = ok ? length_ : -1;
    data = data_;
    return true;
}

// Moves data_ over the security header and takes its size off remaining. Data that does not start
// with the tag is plain payload and succeeds unchanged. False means that a part would run past the
// end of the datagram.
bool _varkelPacket::readSecurityHeader(int& remaining) {
    if (remaining < 4 || memcmp(data_, kSecurityTag, 4) != 0) return true;
    if (remaining < kSecurityHeaderSize) {
        dprintf(D_NETWORK, "SafeMsg: dropping a datagram whose security header is cut short\n");
        return false;
    }
    const uint32_t flags = read_be16(data_ + 4);
    // The lengths are read as signed 16-bit numbers, so 0xFFFF becomes -1 and takes the branch for
    // incorrect lengths. No digest is recorded then, and verifyMD() with a checker refuses the
    // packet.
    const int md_length = static_cast<int16_t>(read_be16(data_ + 6));
    const int enc_length = static_cast<int16_t>(read_be16(data_ + 8));
    data_ += kSecurityHeaderSize;
    remaining -= kSecurityHeaderSize;
    dprintf(D_NETWORK, "Sec Hdr: tag(4), flags(2), mdKeyIdLen(2), encKeyIdLen(2), mdKey(%d), MAC(16), encKey(%d)\n",
            md_length, enc_length);
    if (flags & 1) {
        if (md_length <= 0) {
            dprintf(D_ALWAYS, "Incorrect MD header information\n");
        } else if (md_length + kMacSize > remaining) {
            dprintf(D_NETWORK, "SafeMsg: dropping a datagram whose digest key id runs past its end\n");
            return false;
        } else {
            incoming_md_key_id_ = key_id_text(data_, md_length);
            memcpy(md_, data_ + md_length, kMacSize);
            md_received_ = true;
            data_ += md_length + kMacSize;
            remaining -= md_length + kMacSize;
            // A digest has been received but not yet checked; verifyMD() settles it.
            verified_ = false;
        }
    }
    if (flags & 2) {
        if (enc_length <= 0) {
            dprintf(D_ALWAYS, "Incorrect ENC Header information\n");
        } else if (enc_length > remaining) {
            dprintf(D_NETWORK, "SafeMsg: dropping a datagram whose encryption key id runs past its end\n");
            return false;
        } else {
            incoming_enc_key_id_ = key_id_text(data_, enc_length);
            // Advances by the announced length, even if key_id_text() stopped earlier at a zero
            // byte.
            data_ += enc_length;
            remaining -= enc_length;
        }
    }
    return true;
}

// All or nothing: with 10 bytes in the packet and 8 read, a request for 3 returns -1 and the
// position stays where it was.
int _varkelPacket::getn(char* dta, int size) {
    if (!dta || size < 0 || cur_index_ + size > length_) {
        dprintf(D_NETWORK, "dta is NULL or more data than queued is requested\n");
        return -1;
    }
    memcpy(dta, data_ + cur_index_, static_cast<size_t>(size));
    cur_index_ += size;
    return size;
}

// Hands out a pointer into the packet's own buffer without copying, so it holds only until the
// buffer is filled again. The count includes the delimiter. If none is found the result is -1 and
// the position is unchanged.
int _varkelPacket::getPtr(void*& ptr, char delim) {
    const void* found = memchr(data_ + cur_index_, delim, static_cast<size_t>(length_ - cur_index_));
    if (!found) return -1;
    const int n = static_cast<int>(static_cast<const char*>(found) - (data_ + cur_index_)) + 1;
    ptr = data_ + cur_index_;
    cur_index_ += n;
    return n;
}

int _varkelPacket::peek(char& c) {
    if (cur_index_ >= length_) return 0;
    c = data_[cur_index_];
    return 1;
}

// Without a checker the packet is accepted as it is. With one, a digest must have come with the
// packet and nothing may have been read yet, so this belongs before the first getn() or getPtr().
bool _varkelPacket::verifyMD(DigestMac* checker) {
    if (!checker) {
        verified_ = true;
        return true;
    }
    if (!md_received_ || cur_index_ != 0) {
        verified_ = false;
        return false;
    }
    // A digest that has already passed is not fed into the checker a second time.
    if (verified_) return true;
    checker->addMD(reinterpret_cast<const unsigned char*>(data_), length_);
    verified_ = checker->verifyMD(md_);
    dprintf(D_SECURITY, verified_ ? "MD verified!\n" : "MD verification failed for short message\n");
    return verified_;
}

// ================================================================ _varkelOutMsg

_varkelOutMsg::_varkelOutMsg() { packets_.push_back(std::make_unique<_varkelPacket>()); }

_varkelOutMsg::~_varkelOutMsg() = default;

// Spreads the data over as many packets as it needs. If each takes 975 bytes, 2000 bytes become
// 975, 975 and 50. New packets get no key ids, which is why only fragment 0 carries a security
// header.
int _varkelOutMsg::putn(const char* dta, int size) {
    if (size <= 0) return 0;
    int done = 0;
    while (done < size) {
        _varkelPacket& last = *packets_.back();
        if (last.full()) {
            if (packets_.size() >= kMaxFragments) {
                dprintf(D_ALWAYS, "Error: OutMsg::putn: a message may have at most %zu fragments\n", kMaxFragments);
                return -1;
            }
            packets_.push_back(std::make_unique<_varkelPacket>());
            packets_.back()->set_fragment_size(fragment_size_);
            // Goes round again so that the new packet becomes the last one before anything is
            // copied.
            continue;
        }
        done += last.putn(dta + done, size - done);
    }
    return size;
}

// Starts a new message in a packet already allocated, and keeps packets_ from ever being empty,
// which the calls of front() and back() rely on. After a message of several fragments the packet
// kept is one made by putn(), so it has no key ids and they must be set again if wanted.
void _varkelOutMsg::keep_last_packet() {
    if (packets_.size() > 1) {
        // Moved out first, because clear() would otherwise destroy it with the others.
        std::unique_ptr<_varkelPacket> last = std::move(packets_.back());
        packets_.clear();
        packets_.push_back(std::move(last));
    }
    packets_.front()->reset();
}

void _varkelOutMsg::discardMessage() {
    if (packets_.front()->empty() && packets_.size() == 1) return;
    keep_last_packet();
}

// Returns the bytes put on the wire, 0 for an empty message or -1 on failure. The message is gone
// afterwards in either case, so a caller cannot retry by calling again. Three packets go out as
// fragments 0, 1 and 2, with only the last one flagged; the digest travels in fragment 0.
int _varkelOutMsg::sendMsg(int sock, const varkel_sockaddr& who, const _varkelMsgID& id, const unsigned char* mac) {
    if (packets_.front()->empty()) return 0;
    const bool log_sends = is_debug_level_wanted(D_NETWORK);
    auto log_send = [&](long sent) {
        if (log_sends) {
            dprintf(D_NETWORK, "SEND [%ld] %s %s\n", sent, socket_ip_string(sock), who.contact_text().c_str());
        }
    };
    long total = 0;
    long size = 0;
    const size_t count = packets_.size();
    for (size_t i = 0; i + 1 < count; ++i) {
        _varkelPacket& p = *packets_[i];
        p.writeHeader(false, static_cast<int>(i), id, i == 0 ? mac : nullptr);
        const size_t bytes = static_cast<size_t>(kHeaderSize + p.length());
        ssize_t sent = varkel_sendto(sock, p.datagram(), bytes, 0, who);
        // Fragments sent before the failure cannot be recalled. The receiver lacks the later ones,
        // so its copy never becomes complete.
        if (sent != static_cast<ssize_t>(bytes)) {
            dprintf(D_ALWAYS, "sendMsg:sendto failed - errno: %d\n", errno);
            discardMessage();
            return -1;
        }
        log_send(static_cast<long>(sent));
        total += sent;
        size += p.length();
    }
    _varkelPacket& last = *packets_.back();
    ssize_t sent;
    size_t bytes;
    const char* failure;
    if (count > 1) {
        last.writeHeader(true, static_cast<int>(count - 1), id, nullptr);
        bytes = static_cast<size_t>(kHeaderSize + last.length());
        sent = varkel_sendto(sock, last.datagram(), bytes, 0, who);
        failure = "SafeMsg: sending last packet failed. errno: %d\n";
    } else {
        // The datagram header is written but not sent: the datagram starts after it, and its
        // absence tells readHeader() that this is a short message. The call is still needed, since
        // it writes the security header.
        last.writeHeader(true, 0, id, mac);
        bytes = static_cast<size_t>(last.length());
        sent = varkel_sendto(sock, last.datagram() + kHeaderSize, bytes, 0, who);
        failure = "SafeMsg: sending small msg failed. errno: %d\n";
    }
    if (sent != static_cast<ssize_t>(bytes)) {
        dprintf(D_ALWAYS, failure, errno);
        keep_last_packet();
        return -1;
    }
    log_send(static_cast<long>(sent));
    total += sent;
    // Has to be added before keep_last_packet(), which resets the packet and its length.
    size += last.length();
    keep_last_packet();
    // A running mean of message sizes without datagram headers: after 3 messages averaging 100,
    // one of 200 gives (200 + 3 * 100) / 4 = 125. The old messages_sent_ is the weight, so it is
    // incremented afterwards.
    average_size_ = (static_cast<double>(size) + messages_sent_ * average_size_) / (messages_sent_ + 1);
    ++messages_sent_;
    return static_cast<int>(total);
}

void _varkelOutMsg::set_fragment_size(int size) {
    if (size != kDefaultFragmentSize) dprintf(D_NETWORK, "_varkelOutMsg MTU changed from default to %d\n", size);
    // The clamped value is remembered for packets putn() makes later; the current packet adopts it
    // at once only if it is empty.
    fragment_size_ = packets_.back()->set_fragment_size(size);
}

// False once any payload has been put, or if the id is too long. The id takes up space ahead of
// the payload in the first packet, so it must be set before the first putn().
bool _varkelOutMsg::set_MD_key_id(const char* key_id) {
    return is_one_empty_packet() && packets_.front()->set_MD_key_id(key_id);
}

bool _varkelOutMsg::set_encryption_id(const char* key_id) {
    return is_one_empty_packet() && packets_.front()->set_encryption_id(key_id);
}

// ================================================================ _varkelInMsg

_varkelInMsg::_varkelInMsg(const _varkelMsgID& id, bool last, int seq, int len, const void* data, const char* md_key_id,
                           const unsigned char* md, const char* enc_key_id)
    : msg_id_(id), last_time_(static_cast<time_t>(clock_services().now())) {
    // An empty fragment is not allowed. Reading relies on this, since each stored entry has to
    // yield at least one byte.
    VARKEL_ASSERT_AS(seq >= 0 && len > 0, "seq >= 0 && len > 0");
    // The first fragment to arrive may have any number. It is filed by page and slot: if
    // kDirEntries were 10, fragment 23 would be slot 3 of page 2.
    DirPage::Entry& entry = page(seq / kDirEntries)->dEntry[seq % kDirEntries];
    entry.dGram.reset(new char[static_cast<size_t>(len)]);
    memcpy(entry.dGram.get(), data, static_cast<size_t>(len));
    entry.dLen = len;
    msg_len_ = len;
    max_seq_ = seq;
    if (last) {
        last_no_ = seq;
        last_known_ = true;
    }
    received_ = 1;
    set_sec(md_key_id, md, enc_key_id);
}

_varkelInMsg::~_varkelInMsg() = default;

// Growing pages_ moves only the pointers, so references to entries of existing pages stay valid.
DirPage* _varkelInMsg::page(int number) {
    // Pages are made in number order, never skipped.
    if (number >= static_cast<int>(pages_.size())) pages_.resize(static_cast<size_t>(number) + 1);
    for (int n = 0; n <= number; ++n) {
        if (!pages_[static_cast<size_t>(n)]) pages_[static_cast<size_t>(n)] = std::make_unique<DirPage>(n);
    }
    return pages_[static_cast<size_t>(number)].get();
}

// Counting is enough because addPacket() stores no number twice and none beyond the last: if the
// last is 4, five stored fragments must be 0 to 4. Reading does not lower received_, so a message
// stays complete while it is consumed.
bool _varkelInMsg::complete() const { return last_known_ && received_ == last_no_ + 1; }

// True only for the fragment that completes the message. Duplicates and refused fragments give
// false, as do accepted ones that leave gaps. Once complete, nothing is stored any more, so pages
// released by reading are not made again.
bool _varkelInMsg::addPacket(bool last, int seq, int len, const void* data) {
    if (complete()) {
        dprintf(D_NETWORK, "Duplicated packet. The msg fully defragmented.\n");
        return false;
    }
    if (seq < 0 || len <= 0) return false;
    // Every fragment must lie at or before the last one, and there is one
    // last fragment: otherwise counting could call the message complete
    // while a fragment before the last is missing.
    if ((last_known_ && seq > last_no_) || (last && (last_known_ || seq < max_seq_))) {
        dprintf(D_NETWORK, "SafeMsg: ignoring fragment %d, which disagrees with the message's last fragment\n", seq);
        return false;
    }
    DirPage::Entry& entry = page(seq / kDirEntries)->dEntry[seq % kDirEntries];
    // The first copy of a fragment wins. Counting a repeat would make complete() true too early.
    if (entry.dGram) return false;
    entry.dGram.reset(new char[static_cast<size_t>(len)]);
    memcpy(entry.dGram.get(), data, static_cast<size_t>(len));
    entry.dLen = len;
    msg_len_ += len;
    max_seq_ = std::max(max_seq_, seq);
    if (last) {
        last_no_ = seq;
        last_known_ = true;
    }
    ++received_;
    if (complete()) {
        cur_dir_ = cur_packet_ = cur_data_ = 0;
        dprintf(D_NETWORK, "long msg ready: %ld bytes\n", msg_len_);
        return true;
    }
    // Refreshed only by a fragment that was new, so repeats do not make a stalled message look
    // active.
    last_time_ = static_cast<time_t>(clock_services().now());
    return false;
}

// Valid only while unread bytes remain. After the final byte the position may lie in a released
// page, so callers compare passed_ with msg_len_ first.
DirPage::Entry* _varkelInMsg::current_entry() { return &pages_[static_cast<size_t>(cur_dir_)]->dEntry[cur_packet_]; }

// Memory is given back as reading proceeds: each fragment once it is used up, and its page after
// the last slot. Pointers into a fragment end here.
void _varkelInMsg::advance_entry() {
    current_entry()->dGram.reset();
    cur_data_ = 0;
    if (++cur_packet_ == kDirEntries) {
        pages_[static_cast<size_t>(cur_dir_)].reset();
        ++cur_dir_;
        cur_packet_ = 0;
    }
}

// Copies across fragment borders: with 5 bytes left in one fragment, a request for 8 takes 5 there
// and 3 from the next. Asking for more than is left returns -1 and consumes nothing.
int _varkelInMsg::getn(char* dta, int size) {
    if (!dta || size < 0 || !complete() || passed_ + size > msg_len_) {
        dprintf(D_NETWORK, "dta is NULL or more data than queued is requested\n");
        return -1;
    }
    int done = 0;
    while (done < size) {
        DirPage::Entry* entry = current_entry();
        const int n = std::min(entry->dLen - cur_data_, size - done);
        memcpy(dta + done, entry->dGram.get() + cur_data_, static_cast<size_t>(n));
        done += n;
        cur_data_ += n;
        passed_ += n;
        if (cur_data_ == entry->dLen) advance_entry();
    }
    dprintf(D_NETWORK | D_FULLDEBUG, "%d bytes read from UDP[size=%ld, passed=%ld]\n", size, msg_len_, passed_);
    return size;
}

// Like _varkelPacket::getPtr(), but a run may span fragments. It is then gathered in temp_buf_,
// which the next such call overwrites. If the delimiter is missing, the result is -1 and the
// position does not move.
int _varkelInMsg::getPtr(void*& buf, char delim) {
    if (!complete() || passed_ >= msg_len_) return -1;
    DirPage::Entry* entry = current_entry();
    const char* start = entry->dGram.get() + cur_data_;
    const int left = entry->dLen - cur_data_;
    const void* found = memchr(start, delim, static_cast<size_t>(left));
    long count;
    if (found) {
        count = static_cast<const char*>(found) - start + 1;
        // A run that ends inside the fragment can be handed out in place. One that uses it up
        // exactly cannot: the position must move on, which frees the fragment, so that case is
        // copied below.
        if (count < left) {
            buf = const_cast<char*>(start);
            cur_data_ += static_cast<int>(count);
            passed_ += count;
            return static_cast<int>(count);
        }
    } else {
        // The run goes on into the following fragments.
        count = left;
        int dir = cur_dir_;
        int slot = cur_packet_;
        for (;;) {
            if (++slot == kDirEntries) {
                slot = 0;
                ++dir;
            }
            // A missing page or entry marks the end of the message, because a complete message has
            // no gaps and the fragments ahead of the position are still held.
            const DirPage* p = dir < static_cast<int>(pages_.size()) ? pages_[static_cast<size_t>(dir)].get() : nullptr;
            if (!p || !p->dEntry[slot].dGram) {
                dprintf(D_NETWORK | D_FULLDEBUG, "SafeMsg::getPtr: get to end & '%c' not found\n", delim);
                return -1;
            }
            const DirPage::Entry& next = p->dEntry[slot];
            const void* at = memchr(next.dGram.get(), delim, static_cast<size_t>(next.dLen));
            if (at) {
                // With 5 bytes left in the current fragment, 10 in the next and the delimiter at
                // index 2 of the third, the count is 5 + 10 + 3 = 18.
                count += static_cast<const char*>(at) - next.dGram.get() + 1;
                break;
            }
            count += next.dLen;
        }
    }
    dprintf(D_NETWORK | D_FULLDEBUG, "SafeMsg::_longMsg::getPtr: found delim = %c & length = %lu\n", delim,
            static_cast<unsigned long>(count));
    if (static_cast<long>(temp_buf_.size()) < count) temp_buf_.resize(static_cast<size_t>(count));
    // getn() makes the copy and also advances the position, releasing the fragments it uses up.
    const int got = getn(temp_buf_.data(), static_cast<int>(count));
    buf = temp_buf_.data();
    return got;
}

int _varkelInMsg::peek(char& c) {
    if (!complete() || passed_ >= msg_len_) return 0;
    c = current_entry()->dGram[static_cast<size_t>(cur_data_)];
    return 1;
}

// Replaces all security data of the message. A null md means that no digest came, and there is
// nothing left to verify; otherwise verified_ stays false until verifyMD() succeeds.
void _varkelInMsg::set_sec(const char* md_key_id, const unsigned char* md, const char* enc_key_id) {
    md_key_id_ = md_key_id ? md_key_id : "";
    enc_key_id_ = enc_key_id ? enc_key_id : "";
    md_received_ = md != nullptr;
    if (md) memcpy(md_, md, kMacSize);
    verified_ = md == nullptr;
}

bool _varkelInMsg::verifyMD(DigestMac* checker) {
    // A message that came without a digest is no proof of its sender when
    // the receiver checks digests, long or short.
    if (checker && !md_received_) {
        dprintf(D_SECURITY, "WARNING, no MAC data is found!\n");
        return false;
    }
    if (verified_) return true;
    // Reading past the first page has released fragments that the digest covers, so it can no
    // longer be computed. Verify before reading.
    if (cur_dir_ != 0 || pages_.empty() || !pages_.front()) return false;
    if (!checker) {
        dprintf(D_SECURITY, "WARNING, incorrect MAC object is being used\n");
        return verified_;
    }
    // Pages and slots are visited in order of sequence number, so the digest covers the payload in
    // its sent order, however the fragments arrived.
    for (const std::unique_ptr<DirPage>& p : pages_) {
        if (!p) continue;
        for (const DirPage::Entry& entry : p->dEntry) {
            if (entry.dGram) checker->addMD(reinterpret_cast<const unsigned char*>(entry.dGram.get()), entry.dLen);
        }
    }
    verified_ = checker->verifyMD(md_);
    dprintf(D_SECURITY, verified_ ? "MD verified!\n" : "MD verification failed for long messag\n");
    return verified_;
}

void _varkelInMsg::dumpMsg() const {
    if (!is_debug_level_wanted(D_NETWORK)) return;
    const auto a = static_cast<uint32_t>(msg_id_.ip_addr);
    char lines[256];
    // The address is printed from its top byte down. The time passes through 32 unsigned bits
    // first, so a negative value is not widened into a huge 64-bit number.
    snprintf(lines, sizeof lines, "ID: %u.%u.%u.%u, %d, %lu, %d\nlen:%lu, lastNo:%d, rcved:%d, lastTime:%lu\n", a >> 24,
             (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff, msg_id_.pid,
             static_cast<unsigned long>(static_cast<uint32_t>(msg_id_.time)), msg_id_.msgNo,
             static_cast<unsigned long>(msg_len_), last_no_, received_, static_cast<unsigned long>(last_time_));
    dprintf(D_NETWORK, "========================\n%s\n===================\n", lines);
}
