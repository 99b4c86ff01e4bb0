// Stream: the typed value encoding shared by every message stream.  One
// routine (code) serves both ends of a protocol: the direction decides
// whether a value is sent or filled in.  Concrete streams move the bytes
// (framing, enciphering); this layer fixes the byte layout of each value.
//
// Invariants:
// - Numbers are big-endian.  int and the wire's 32-bit long use the 8-byte
//   int form (4 sign pad bytes, 4 value bytes); a long that does not fit 32
//   bits is refused by the sender (code_long).  int64_t and uint64_t are
//   8 bytes without pad.
// - With encryption on, every string carries its byte count first, because
//   peek_byte and read_in_place see enciphered bytes and cannot find a NUL.
// - The byte 0xAD alone is the null string.  A string that begins with
//   0xAD would be read back as the null string and leave the rest of its
//   bytes in the stream, so the sender refuses to put one.
// - Lengths read from a peer are bounded (kMaxWireString) before any
//   allocation.
#ifndef VARKEL_IO_STREAM_H
#define VARKEL_IO_STREAM_H

#include <cstdint>
#include <ctime>
#include <string>

#include "varkel_utils/strings/classy_counted_ptr.h"

class MyString;
class VersionStamp;
struct JobIdPair;

class Stream : public ClassyCountedPtr {
public:
    enum StreamCode { stream_decode = 0, stream_encode = 1, stream_unknown = 2 };
    enum StreamType { safe_sock = 2, reli_sock = 3 };

    // The marker byte of the null string.
    static constexpr unsigned char kNullMarker = 0xAD;
    // The largest string a peer may announce with encryption on.
    static constexpr int kMaxWireString = 16 * 1024 * 1024;

    Stream();
    ~Stream() override;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Byte movers given by the concrete streams.
    virtual int write_bytes(const void* data, int count) = 0;
    virtual int get_bytes(void* destination, int count) = 0;
    virtual int read_in_place(char*& pointer, char delimiter) = 0;
    virtual bool peek_byte(char& byte) = 0;
    // The next text of a plain stream in place, with its NUL: its length,
    // 0 when it was the null marker (taken), -1 when none.  By default
    // peek_byte, then read_in_place or get_bytes.
    virtual int read_plain_text(char*& pointer);
    virtual bool end_of_message() = 0;
    virtual bool at_end_of_message() = 0;
    virtual void permit_one_empty_message() { allow_empty_message_ = 1; }
    virtual int timeout(int seconds) = 0;
    virtual int bytes_available_to_read() = 0;
    virtual time_t deadline_at() const { return deadline_; }
    // Bytes already read off the descriptor and not yet delivered: a wait
    // on the descriptor would not see them, so a waiter asks this first.
    virtual bool input_buffered() const { return false; }
    virtual const char* my_ip_str() = 0;
    virtual const char* peer_ip_text() = 0;
    virtual bool peer_on_this_host() = 0;
    virtual const char* peer_text_default() = 0;
    virtual StreamType type() const = 0;
    virtual Stream* clone() const = 0;
    virtual bool has_crypto_key() const = 0;
    virtual char* serialize() const = 0;
    virtual const char* restore_from_text(const char* text) = 0;

    // Direction.
    void encode() { _coding = stream_encode; }
    void decode() { _coding = stream_decode; }
    bool is_encode() const { return _coding == stream_encode; }
    bool is_decode() const { return _coding == stream_decode; }

    // code: put when encoding, get when decoding; 1 on success, 0 on failure.
    int code(char& c);
    int code(unsigned char& c);
    int code(int& i);
    int code(unsigned int& i);
    int code(int64_t& l);
    int code(uint64_t& l);
    int code(short& s);
    int code(unsigned short& s);
    int code(float& f);
    int code(double& d);
    int code(char*& s);
    int code(MyString& s);
    int code(std::string& s);
    // Answers the byte count moved, not a success flag.
    int code_bytes(void* p, int l);
    int code_nullstr(char*& s);
    // The 32-bit long of the wire.  On this platform long is int64_t, whose
    // own overloads use the 8-byte form, so a long that must travel as a
    // 32-bit long goes through these: a value outside 32 bits is refused.
    int code_long(long& l);
    int code_ulong(unsigned long& l);
    int put_long(long l);
    int put_ulong(unsigned long l);
    int get_long(long& l);
    int get_ulong(unsigned long& l);
    int code_job_id(JobIdPair& id);
    int code_file_mode(unsigned short& mode);

    int put(char c);
    int put(unsigned char c);
    int put(int i);
    int put(unsigned int i);
    int put(int64_t l);
    int put(uint64_t l);
    int put(short s);
    int put(unsigned short s);
    int put(float f);
    int put(double d);
    int put(const char* s);
    // Exactly n bytes (n counts the NUL); a null pointer is the empty string.
    int put(const char* s, int n);
    int put(const MyString& s);
    int put(const std::string& s);
    int put_null_text(const char* s);
    int put_int_with_eom(int value, bool end_message);

    int get(char& c);
    int get(unsigned char& c);
    int get(int& i);
    int get(unsigned int& i);
    int get(int64_t& l);
    int get(uint64_t& l);
    int get(short& s);
    int get(unsigned short& s);
    int get(float& f);
    int get(double& d);
    // A new heap string (caller frees); the target must be null.
    int get(char*& s);
    // Into caller storage of `size` bytes; a string that does not fit is cut
    // and the call answers 0.
    int get(char* s, int size);
    int get(MyString& s);
    int get(std::string& s);
    int get_nullstr(char*& s);

    // A pointer into the stream's own storage, valid until the next read;
    // the null string gives a null pointer (and count 0).  count is the
    // bytes through the text's NUL: with encryption off that NUL is the
    // first, with it on the text may hold an earlier one.
    int read_text_in_place(const char*& s);
    int read_text_in_place(const char*& s, int& count);

    // Secrets travel enciphered whenever the peer can and a key exists.
    int put_protected(const char* s);
    int get_secret(char*& s);
    int get_secret(const char*& s, int& count);
    bool secret_needs_no_crypto_switch() const;
    // Whether a secret put now would travel enciphered.
    bool secret_is_protected() const;

    bool switch_crypto(bool on);
    bool crypto_on() const { return encrypt_; }

    // Deadline (absolute seconds since the epoch; 0 = none).
    void set_deadline_at(time_t when) { deadline_ = when; }
    void set_deadline_in(int seconds);
    bool past_deadline() const;

    void set_peer_text(const char* text);
    const char* peer_text();
    void remember_peer_version(const VersionStamp* version);
    const VersionStamp* peer_version() const { return peer_version_; }

    void set_ignore_timeout_multiplier(bool ignore) { ignore_timeout_multiplier_ = ignore; }
    bool ignore_timeout_multiplier() const { return ignore_timeout_multiplier_; }
    int allow_empty_message() const { return allow_empty_message_; }

    // The process-wide timeout multiplier (0 or below: no scaling).
    static int set_timeout_scale(int scale);
    static int timeout_scale();

protected:
    void clear_allow_empty_message() { allow_empty_message_ = 0; }

    bool ignore_timeout_multiplier_ = false;
    bool encrypt_ = false;
    bool saved_encrypt_ = false;
    int _coding = stream_encode;
    int allow_empty_message_ = 0;

private:
    int put_int_form(uint32_t bits, bool negative);
    int get_int_form(uint32_t& bits, bool is_signed);
    int put_text(const char* s, int n);
    [[noreturn]] void bad_direction(const char* signature) const;

    unsigned char* decrypt_buf_ = nullptr;
    int decrypt_buf_size_ = 0;
    char* peer_description_ = nullptr;
    VersionStamp* peer_version_ = nullptr;
    time_t deadline_ = 0;
};

#endif
