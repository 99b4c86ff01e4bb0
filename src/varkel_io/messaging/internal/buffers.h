// Buf: one packet's bytes with a fill length and a read/write position,
// read from and written to a socket through the timed I/O; BufferChain: the
// queue of Bufs holding one incoming message.
//
// Invariants:
// - 0 <= position <= length <= capacity; data is allocated at first use
//   (so idle streams hold no packet memory) and may be released early.
// - A chain owns every Buf from head to tail; current is the one being
//   read.  A run handed out by get_delimited that crossed buffers lives in
//   the chain's temporary block until the next get_delimited, peek, append
//   or reset.
#ifndef VARKEL_IO_BUFFERS_H
#define VARKEL_IO_BUFFERS_H

#include <cstring>

class DigestMac;

class Buf {
public:
    explicit Buf(int capacity = 4096);
    ~Buf();
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;

    int put_max(const void* bytes, int count);
    int put_force(const void* bytes, int count);
    int get_max(void* destination, int count);
    bool peek(char& byte) const;
    int find(char byte) const;
    int seek(int position);
    void grow(int size);
    void release();
    void swap(Buf& other);

    int write(const char* peer, int fd, int count, int timeout, bool non_blocking = false);
    int flush(const char* peer, int fd, const void* header, int header_size, int timeout, bool non_blocking = false);
    int read(const char* peer, int fd, int count, int timeout, bool non_blocking = false);

    // The digest of the payload behind a 21-byte header.
    bool compute_digest(unsigned char* out, DigestMac& mac);
    bool verify_digest(const unsigned char* expected, DigestMac& mac);

    void reset() { length_ = position_ = 0; }
    int length() const { return length_; }
    int capacity() const { return capacity_; }
    int position() const { return position_; }
    int remaining() const { return length_ - position_; }
    bool consumed() const { return position_ >= length_; }
    const char* data() { return ensure(); }
    // Points at the unread bytes; valid until the buffer changes.
    const char* read_pointer() { return ensure() + position_; }
    void skip(int count);
    // The unread bytes through the first `delimiter`, pointed at in place
    // and read past: their number; 0, nothing read, when the buffer holds no
    // delimiter there or the first unread byte is `refused`.
    int take_delimited(const char*& pointer, char delimiter, char refused) {
        if (position_ >= length_ || data_[position_] == refused) return 0;
        const char* const start = data_ + position_;
        const void* hit = memchr(start, delimiter, static_cast<size_t>(length_ - position_));
        if (!hit) return 0;
        const int run = static_cast<int>(static_cast<const char*>(hit) - start) + 1;
        pointer = start;
        position_ += run;
        return run;
    }
    // Where the next bytes would go; the caller writes at most the capacity
    // left there and then counts what it wrote with filled().
    char* unfilled() { return ensure() + length_; }
    void filled(int count);

    Buf* next() const { return next_; }
    void set_next(Buf* next) { next_ = next; }

    static unsigned long created_count();
    static unsigned long deleted_count();
    static void dump_counts();

private:
    char* ensure();

    char* data_ = nullptr;
    int length_ = 0;
    int capacity_;
    int position_ = 0;
    Buf* next_ = nullptr;
};

class BufferChain {
public:
    BufferChain() = default;
    ~BufferChain() { reset(); }
    BufferChain(const BufferChain&) = delete;
    BufferChain& operator=(const BufferChain&) = delete;

    // Takes ownership of the buffer.
    void append(Buf* buf);
    int get(void* destination, int count);
    int get_delimited(char*& pointer, char delimiter);
    bool peek(char& byte);
    // get_delimited for a run that lies whole in the buffer being read, as
    // nearly every line of a message does, without a call; 0, nothing read,
    // for any other run and for one that begins with `refused` (the caller
    // then peeks and asks get_delimited).
    int take_in_place(const char*& pointer, char delimiter, char refused) {
        if (temporary_ || !current_) return 0;
        return current_->take_delimited(pointer, delimiter, refused);
    }
    void reset();
    // Empties the chain like reset() but hands back its first buffer,
    // emptied, for the caller to own; null when the chain was empty.
    Buf* release_first();
    bool empty() const { return head_ == nullptr; }

private:
    // Asked before every read of the chain; a line spanning buffers, which
    // needs the temporary, is rare.
    void drop_temporary() {
        if (temporary_) free_temporary();
    }
    void free_temporary();

    Buf* head_ = nullptr;
    Buf* tail_ = nullptr;
    Buf* current_ = nullptr;
    char* temporary_ = nullptr;
};

#endif
