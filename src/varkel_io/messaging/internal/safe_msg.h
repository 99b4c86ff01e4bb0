// The packet layer under the UDP message stream: one datagram
// (_varkelPacket), the outgoing message that cuts a message into fragments
// (_varkelOutMsg) and the incoming long message that puts them together
// (_varkelInMsg).
//
// Wire form (big-endian): a fragment is a 25-byte header ("MaGic6.0", the
// last flag, the sequence number, the length of what follows, the message
// id in four parts of 4, 2, 4 and 2 bytes) followed by the bytes; a message
// that fits one packet goes out without that header.  The first packet of a
// message may begin with the security header: "CRAP", flags (1 digest, 2
// encryption), the two key id lengths, then the digest key id with the
// 16-byte digest and the encryption key id.
//
// Invariants:
// - the security header is looked for only in a short message and in
//   fragment 0: a later fragment is payload from its first byte;
// - nothing is read beyond the bytes a datagram brought: a datagram whose
//   header lengths or key id lengths disagree with its size is refused;
// - a packet's buffer holds one whole datagram, so the outgoing message is
//   sent without further copies;
// - a fragment is stored once: duplicates and fragments of a complete
//   message are ignored;
// - a message without a digest never passes a digest check.
#ifndef VARKEL_IO_SAFE_MSG_H
#define VARKEL_IO_SAFE_MSG_H

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

class DigestMac;
class varkel_sockaddr;

namespace safe_msg {
// A received datagram holds at most this many bytes.
constexpr int kMaxPacketSize = 60000;
constexpr int kHeaderSize = 25;
constexpr int kDefaultFragmentSize = 1000;
constexpr int kMinFragmentSize = kHeaderSize + 1;
constexpr int kMaxFragmentSize = kMaxPacketSize - 26;
constexpr int kMacSize = 16;
// The fixed part of the security header.
constexpr int kSecurityHeaderSize = 10;
constexpr int kDirEntries = 41;
// Key ids are session ids: far shorter than this.
constexpr int kMaxKeyIdLength = 1024;
constexpr const char kMagic[] = "MaGic6.0";
constexpr const char kSecurityTag[] = "CRAP";
}  // namespace safe_msg

// The message id in fragment headers: address, process, time and number.
// Parts 2 and 4 travel as 16 bits.
struct _varkelMsgID {
    int32_t ip_addr = 0;
    int32_t pid = 0;
    int32_t time = 0;
    int32_t msgNo = 0;
    bool operator==(const _varkelMsgID& o) const {
        return ip_addr == o.ip_addr && pid == o.pid && time == o.time && msgNo == o.msgNo;
    }
    bool operator!=(const _varkelMsgID& o) const { return !(*this == o); }
};

class _varkelPacket {
public:
    _varkelPacket();
    ~_varkelPacket();
    _varkelPacket(const _varkelPacket&) = delete;
    _varkelPacket& operator=(const _varkelPacket&) = delete;

    // ---- receiving
    // length: in, the bytes received; out, the payload left after the
    // headers, or -1 for a datagram that must be dropped.  True for a short
    // message, false for a fragment.
    bool readHeader(int& length, bool& last, int& seq, _varkelMsgID& id, char*& data);
    bool get_header(int& length, bool& last, int& seq, _varkelMsgID& id, char*& data) {
        return readHeader(length, last, seq, id, data);
    }
    int getn(char* dta, int size);
    // A pointer into the payload up to and including the delimiter, and its
    // count; -1 when the delimiter is not there.
    int getPtr(void*& ptr, char delim);
    // 1 with the next byte, 0 when none is left.
    int peek(char& c);
    bool consumed() const { return cur_index_ == length_; }
    bool verifyMD(DigestMac* checker);
    bool verify_md(DigestMac* checker) { return verifyMD(checker); }
    const char* incoming_md_key_id() const { return text_or_null(incoming_md_key_id_); }
    const char* incoming_enc_key_id() const { return text_or_null(incoming_enc_key_id_); }
    // The 16 digest bytes that came with the datagram, or null.
    const unsigned char* received_digest() const { return md_received_ ? md_ : nullptr; }

    // ---- sending
    int putn(const char* dta, int size);
    void writeHeader(bool last, int seq, const _varkelMsgID& id, const unsigned char* mac);
    bool empty() const { return length_ == reserved_size(); }
    bool full() const { return cur_index_ >= capacity(); }
    int set_fragment_size(int size);
    bool set_MD_key_id(const char* key_id);
    bool set_encryption_id(const char* key_id);

    void reset();
    int length() const { return length_; }
    int fragment_size() const { return fragment_size_; }
    char* datagram() { return buffer_.get(); }

private:
    friend class _varkelOutMsg;
    static const char* text_or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }
    int reserved_size() const;
    // The bytes after the fragment header this packet may hold: what the
    // fragment size leaves, but always room for one payload byte after the
    // security header.
    int capacity() const;
    bool set_key_id(std::string& field, const char* key_id, int extra);
    void drop_key_id(std::string& field, int extra);
    bool readSecurityHeader(int& remaining);

    int length_ = 0;
    char* data_;
    int cur_index_ = 0;
    std::unique_ptr<char[]> buffer_;
    int fragment_size_ = safe_msg::kDefaultFragmentSize;
    int desired_fragment_size_ = safe_msg::kDefaultFragmentSize;
    std::string incoming_md_key_id_;
    std::string outgoing_md_key_id_;
    std::string incoming_enc_key_id_;
    std::string outgoing_enc_key_id_;
    bool verified_ = true;
    bool md_received_ = false;
    unsigned char md_[safe_msg::kMacSize] = {};
};

class _varkelOutMsg {
public:
    _varkelOutMsg();
    ~_varkelOutMsg();
    _varkelOutMsg(const _varkelOutMsg&) = delete;
    _varkelOutMsg& operator=(const _varkelOutMsg&) = delete;

    int putn(const char* dta, int size);
    // The bytes sent including headers, 0 when there was nothing to send,
    // -1 when a datagram could not be sent whole (the message is dropped).
    int sendMsg(int sock, const varkel_sockaddr& who, const _varkelMsgID& id, const unsigned char* mac);
    int send_message(int sock, const varkel_sockaddr& who, const _varkelMsgID& id, const unsigned char* mac) {
        return sendMsg(sock, who, id, mac);
    }
    void set_fragment_size(int size);
    void set_mtu(int size) { set_fragment_size(size); }
    int fragment_size() const { return fragment_size_; }
    // Only while the message is one empty packet; false otherwise.
    bool set_MD_key_id(const char* key_id);
    bool init_md(const char* key_id) { return set_MD_key_id(key_id); }
    bool set_encryption_id(const char* key_id);
    // Drops what was written: every packet but the last goes, the last is
    // reset.
    void discardMessage();
    int messages_sent() const { return messages_sent_; }
    double average_message_size() const { return average_size_; }

private:
    bool is_one_empty_packet() const { return packets_.size() == 1 && packets_.front()->empty(); }
    // Keeps the last packet, reset, as the head of the next message.
    void keep_last_packet();

    std::vector<std::unique_ptr<_varkelPacket>> packets_;
    int messages_sent_ = 0;
    double average_size_ = 0;
    int fragment_size_ = safe_msg::kDefaultFragmentSize;
};

// The fragments of one long message, 41 to a page: fragment s lives on page
// s / 41 in slot s % 41.
struct DirPage {
    struct Entry {
        int dLen = 0;
        std::unique_ptr<char[]> dGram;
    };
    explicit DirPage(int number) : dirNo(number) {}
    int dirNo;
    Entry dEntry[safe_msg::kDirEntries];
};

class _varkelInMsg {
public:
    // From the first fragment that arrived; its security data as given.
    _varkelInMsg(const _varkelMsgID& id, bool last, int seq, int len, const void* data, const char* md_key_id,
                 const unsigned char* md, const char* enc_key_id);
    ~_varkelInMsg();
    _varkelInMsg(const _varkelInMsg&) = delete;
    _varkelInMsg& operator=(const _varkelInMsg&) = delete;

    // True when this fragment completed the message.
    bool addPacket(bool last, int seq, int len, const void* data);
    bool add_packet(bool last, int seq, int len, const void* data) { return addPacket(last, seq, len, data); }
    bool consumed() const { return msg_len_ != 0 && passed_ == msg_len_; }
    // The last fragment and every one before it are in.
    bool complete() const;
    int getn(char* dta, int size);
    int getPtr(void*& buf, char delim);
    int peek(char& c);
    bool verifyMD(DigestMac* checker);
    bool verify_md(DigestMac* checker) { return verifyMD(checker); }
    void set_sec(const char* md_key_id, const unsigned char* md, const char* enc_key_id);
    void dumpMsg() const;

    const _varkelMsgID& id() const { return msg_id_; }
    time_t last_time() const { return last_time_; }
    long msg_length() const { return msg_len_; }
    int fragments_received() const { return received_; }
    const char* incoming_md_key_id() const { return md_key_id_.empty() ? nullptr : md_key_id_.c_str(); }
    const char* incoming_enc_key_id() const { return enc_key_id_.empty() ? nullptr : enc_key_id_.c_str(); }

private:
    // The page of that number, made (with any before it) when missing.
    DirPage* page(int number);
    DirPage::Entry* current_entry();
    void advance_entry();

    _varkelMsgID msg_id_;
    long msg_len_ = 0;
    int last_no_ = 0;
    bool last_known_ = false;
    int max_seq_ = 0;
    int received_ = 0;
    time_t last_time_ = 0;
    long passed_ = 0;
    // Pages by number; a page that has been read is freed and its slot null.
    std::vector<std::unique_ptr<DirPage>> pages_;
    int cur_dir_ = 0;
    int cur_packet_ = 0;
    int cur_data_ = 0;
    std::vector<char> temp_buf_;
    std::string md_key_id_;
    std::string enc_key_id_;
    bool md_received_ = false;
    unsigned char md_[safe_msg::kMacSize] = {};
    bool verified_ = true;
};

#endif
